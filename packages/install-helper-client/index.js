// A page's client of the install helper, the local service that installs the
// panel's agent on the user's router: the per-tab token, the scan, the install
// and its event stream, with one typed error for each way a call can fail.
// No dependencies; fetch and the Permissions API only.

export const DEFAULT_HELPER = "http://127.0.0.1:38471";
export const TOKEN_HEADER = "X-Lumora-Install-Session";

// Why a call failed. `kind` is one of:
//   "not-running"         nothing answers at the helper's address
//   "permission-denied"   the browser does not let this page reach this device
//                         (`permission` says "denied" or "prompt"); only for a
//                         page that is not itself on this device
//   "origin-not-allowed"  the helper runs but does not allow this page's origin
//   "busy"                503: the helper is at one of its limits; try again
//   "token-expired"       401 again after a new per-tab token was fetched
//   "refused"             any other refusal (400, 404, a stream's 401...)
//   "stream-ended"        the event stream kept ending before the run's last event
// `status` and `text` are the helper's reply, where there was one.
export class HelperError extends Error {
  constructor(kind, message, { status = 0, text = "", permission = "", cause } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = "HelperError";
    this.kind = kind;
    this.status = status;
    this.text = text;
    this.permission = permission;
  }
}

// May this page reach this device? "granted", "prompt" (the browser will ask
// the user at the first call), "denied", or "unsupported" (a browser without
// that gate). It gates only pages that are not on this device themselves (see
// pageIsLocal): a page from localhost reaches the helper whatever it says, and
// Chromium answers "prompt" there without ever asking. Current browsers name the permission "loopback-network"; older
// Chromium knows only "local-network-access" (which Firefox rejects).
export async function loopbackAccess(permissions = globalThis.navigator?.permissions) {
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // not a permission this browser knows: try the next name
    }
  }
  return "unsupported";
}

// Is the page itself on this device (localhost, *.localhost, 127.0.0.0/8,
// [::1])? Such a page reaches the helper without the browser's local network
// permission, so that permission never explains a failed call.
export function pageIsLocal(location = globalThis.location) {
  const host = location?.hostname ?? "";
  return host === "localhost" || host.endsWith(".localhost") || host === "[::1]" || host === "::1" ||
    /^127\.\d+\.\d+\.\d+$/.test(host);
}

// The run's last event: its failure, or "completed".
export function isLastEvent(event) {
  return event.state === "failure" || event.stage === "completed";
}

// Connects to the helper: GET /health for a per-tab token. Options: helper
// (its URL), fetch, permissions and location (for tests, or another realm's).
// Throws a HelperError.
export async function connect({ helper = DEFAULT_HELPER, fetch = globalThis.fetch.bind(globalThis),
  permissions = globalThis.navigator?.permissions, location = globalThis.location } = {}) {
  const client = new HelperClient(helper.replace(/\/+$/, ""), fetch, permissions, location);
  await client.refreshToken();
  return client;
}

export class HelperClient {
  #fetch;
  #permissions;
  #location;
  #sessionTokens = new Map(); // session id -> the token that started it

  constructor(helper, fetch, permissions, location = globalThis.location) {
    this.helper = helper;
    this.#fetch = fetch;
    this.#permissions = permissions;
    this.#location = location;
    this.health = null; // the last GET /health reply
    this.token = ""; // this tab's per-tab token
  }

  // GET /health: a new per-tab token and the saved profiles.
  async refreshToken() {
    const response = await this.#request("/health", {});
    if (!response.ok) throw await refusal(response);
    this.health = await response.json();
    this.token = this.health.sessionToken;
    return this.health;
  }

  // POST /scan: the candidates and the recommended address.
  async scan() {
    const response = await this.#withToken("/scan", () => ({ method: "POST" }));
    return response.json();
  }

  // POST /install: starts a run; gives its session id. `request` is
  // { targetIp, password, saveProfile } or { targetIp, credentialProfileId }.
  async startInstall(request) {
    let token = "";
    const response = await this.#withToken("/install", () => {
      token = this.token;
      return { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(request) };
    });
    const { sessionId } = await response.json();
    this.#sessionTokens.set(sessionId, token);
    return sessionId;
  }

  // Starts a run and follows it to its last event (see follow).
  async install(request, options = {}) {
    return this.follow(await this.startInstall(request), options);
  }

  // Follows a run's events to its last one: onEvent sees each event once, in
  // order. A stream that ends before the last event is opened again (up to
  // `reconnects` times) after the id of the last event seen, and the helper
  // replays only the later ones. Gives { sessionId, events, last, ok }; `ok`
  // is true when the run completed. `signal` aborts it.
  async follow(sessionId, { onEvent = () => {}, signal, reconnects = 3 } = {}) {
    const token = this.#sessionTokens.get(sessionId) ?? this.token;
    const path = `/events/${encodeURIComponent(sessionId)}?token=${encodeURIComponent(token)}`;
    const events = [];
    let seen = 0; // the id of the last event delivered: its position in the session
    for (let opened = 0; ; opened++) {
      if (opened > reconnects) {
        throw new HelperError("stream-ended",
          `the event stream ended ${opened} times before the run's last event`);
      }
      const hangUp = new AbortController();
      const stop = () => hangUp.abort(signal.reason);
      signal?.addEventListener("abort", stop, { once: true });
      try {
        const resume = seen > 0 ? `&lastEventId=${seen}` : "";
        const response = await this.#request(path + resume, { signal: hangUp.signal, cache: "no-store" });
        if (!response.ok) throw await refusal(response);
        let position = 0; // an event without an id counts from the stream's start (a whole replay)
        for await (const { id, data } of sseEvents(response.body)) {
          position = id === "" ? position + 1 : Number(id);
          if (position <= seen) continue; // replayed by a helper that did not resume
          seen = position;
          const event = JSON.parse(data);
          events.push(event);
          onEvent(event);
          if (isLastEvent(event)) {
            hangUp.abort(); // the stream stays open after the run: close it
            return { sessionId, events, last: event, ok: event.state !== "failure" };
          }
        }
      } catch (err) {
        if (err instanceof HelperError || signal?.aborted) throw err;
        // The connection broke mid-stream: like an end, open it again.
      } finally {
        signal?.removeEventListener("abort", stop);
      }
    }
  }

  // A call that needs the token: on a 401 a new token is fetched once and the
  // call made again with it.
  async #withToken(path, init) {
    for (let attempt = 0; ; attempt++) {
      const options = init();
      options.headers = { ...options.headers, [TOKEN_HEADER]: this.token };
      const response = await this.#request(path, options);
      if (response.ok) return response;
      if (response.status === 401 && attempt === 0) {
        await response.text();
        await this.refreshToken();
        continue;
      }
      if (response.status === 401) {
        throw new HelperError("token-expired", "the helper refused a fresh per-tab token",
          { status: 401, text: (await response.text()).trim() });
      }
      throw await refusal(response);
    }
  }

  // fetch, with a rejection told apart: a helper that runs but refuses this
  // origin, the browser's permission, or no helper at all.
  async #request(path, init) {
    try {
      return await this.#fetch(this.helper + path, init);
    } catch (err) {
      if (err?.name === "AbortError") throw err;
      throw await this.#unreachable(err);
    }
  }

  // A rejected CORS request hides why. The same request without CORS gets an
  // opaque reply when the helper answered (and refused the origin); when that
  // fails too, nothing answered: the browser's permission explains it only for
  // a page that is not on this device itself.
  async #unreachable(cause) {
    try {
      await this.#fetch(this.helper + "/health", { mode: "no-cors", cache: "no-store" });
      return new HelperError("origin-not-allowed",
        `the helper at ${this.helper} does not allow this page's origin ` +
        "(LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS)", { cause });
    } catch {
      // no answer at all: below
    }
    const access = pageIsLocal(this.#location) ? "unsupported" : await loopbackAccess(this.#permissions);
    if (access === "denied" || access === "prompt") {
      return new HelperError("permission-denied",
        "the browser blocked this page from reaching this device (site settings: local network access)",
        { permission: access, cause });
    }
    return new HelperError("not-running", `the helper does not answer at ${this.helper}: it is not running`,
      { cause });
  }
}

async function refusal(response) {
  const text = (await response.text()).trim();
  const kind = response.status === 503 ? "busy" : "refused";
  return new HelperError(kind, `${response.status} ${text}`, { status: response.status, text });
}

// Each server-sent event in a byte stream, as it comes: its id ("" when it
// has none) and its data.
async function* sseEvents(body) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffer = "";
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value.replaceAll("\r\n", "\n");
      let end;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        let id = "";
        const data = [];
        for (const line of block.split("\n")) {
          const colon = line.indexOf(":");
          const field = colon < 0 ? line : line.slice(0, colon);
          const text = colon < 0 ? "" : line.slice(line.startsWith(": ", colon) ? colon + 2 : colon + 1);
          if (field === "id") id = text;
          else if (field === "data") data.push(text);
        }
        if (data.length > 0) yield { id, data: data.join("\n") };
      }
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}
