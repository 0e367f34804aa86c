// The helper from a real page served from a public HTTPS origin: headless
// Debian Chromium (playwright-core, DevTools protocol) or Debian Firefox ESR
// (puppeteer-core, WebDriver BiDi), inside the lab's desktop namespace
// (test_browser.py starts the lab and runs this there once per browser).
// Pages use fetch and EventSource, and the pages' client
// (packages/install-helper-client, served beside the dev panel). Every state of
// the dev panel is checked with axe-core (no serious or critical violation).
//
// Both browsers let a public page reach 127.0.0.1 only with the user's
// "loopback-network" permission; the tests set it through the driver.
//
// Environment: BROWSER (chromium or firefox), PANEL_ORIGIN (allowed),
// FOREIGN_ORIGIN (not allowed), LOCAL_ORIGIN and LOCAL_FOREIGN_ORIGIN (pages
// on localhost, allowed and not), HELPER_URL, MISMATCH_HELPER_URL (a helper whose
// pin for the router is stale), ROUTER_IP, ROUTER_PASSWORD,
// ROUTER_FINGERPRINT, SCREENSHOTS (a folder), BROWSER_PROFILE (a folder whose
// NSS database trusts the test's CA; Chromium reads $HOME/.pki/nssdb instead).
import assert from "node:assert/strict";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const BROWSER = env("BROWSER");
const PANEL = env("PANEL_ORIGIN");
const FOREIGN = env("FOREIGN_ORIGIN");
const LOCAL = env("LOCAL_ORIGIN"); // http://localhost:3000, allowed; its permission is left alone
const LOCAL_FOREIGN = env("LOCAL_FOREIGN_ORIGIN"); // http://localhost:3001, not allowed
const HELPER = env("HELPER_URL");
const MISMATCH_HELPER = env("MISMATCH_HELPER_URL"); // pins another key for the router
const ROUTER = env("ROUTER_IP");
const PASSWORD = env("ROUTER_PASSWORD");
const FINGERPRINT = env("ROUTER_FINGERPRINT");
const SCREENSHOTS = env("SCREENSHOTS");
const PROFILE_DIR = env("BROWSER_PROFILE");
const HOLD_FILE = env("HOLD_FILE"); // while it exists, the router's bootstrap waits
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");

const PROFILE = `root@${ROUTER}`;
const SUCCESS_STAGES = [
  "helper detected", "router found", "ssh authenticated", "bootstrap downloaded",
  "packages installed", "controller running", "passwall verified", "completed",
];
// Every install here reads the lab's healthy status document.
const CHECKLISTS = {
  "controller running": [
    ["controller-package", "success", "0.9.3-lab"],
    ["controller-service", "success", "running"],
  ],
  "passwall verified": [
    ["passwall-package", "success", "25.1.1-r1"],
    ["passwall-service", "success", "running"],
    ["pending-review", "success",
      "Open global enrollment оставляет новый роутер в pending/import-review lane до операторской проверки."],
  ],
};
// What a rejected fetch says in each browser; nothing tells why.
const FETCH_FAILED = {
  chromium: "TypeError: Failed to fetch",
  firefox: "TypeError: NetworkError when attempting to fetch resource.",
}[BROWSER];
const WAIT = 180_000; // an install in the lab takes seconds; a loaded machine gets room
const hostPort = (origin) => new URL(origin).host;

// ---- the two browsers behind one small interface ------------------------------

// Chromium: the origins' addresses count as public by a command-line switch;
// permissions through the DevTools protocol.
async function launchChromium() {
  const { chromium } = await import("playwright-core");
  const context = await chromium.launchPersistentContext(PROFILE_DIR, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
      `--ip-address-space-overrides=${hostPort(PANEL)}=public,${hostPort(FOREIGN)}=public`,
    ],
    viewport: { width: 1100, height: 900 },
  });
  const cdp = await context.newCDPSession(context.pages()[0] ?? await context.newPage());
  return {
    newPage: () => context.newPage(),
    setLoopback: (origin, setting) => cdp.send("Browser.setPermission",
      { permission: { name: "loopback-network" }, setting, origin }),
    close: () => context.close(),
  };
}

// Firefox ESR: the same through preferences and WebDriver BiDi.
async function launchFirefox() {
  const { default: puppeteer } = await import("puppeteer-core");
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath: "/usr/bin/firefox-esr",
    headless: true,
    userDataDir: PROFILE_DIR,
    defaultViewport: { width: 1100, height: 900 },
    extraPrefsFirefox: {
      "network.lna.address_space.public.override": `${hostPort(PANEL)},${hostPort(FOREIGN)}`,
      // No traffic of the browser's own: updates, telemetry, safe browsing,
      // captive-portal and connectivity checks, pings, remote settings.
      "app.update.disabledForTesting": true,
      "browser.safebrowsing.malware.enabled": false,
      "browser.safebrowsing.phishing.enabled": false,
      "datareporting.policy.dataSubmissionEnabled": false,
      "toolkit.telemetry.enabled": false,
      "network.captive-portal-service.enabled": false,
      "network.connectivity-service.enabled": false,
      "browser.ping-centre.telemetry": false,
      "services.settings.server": "https://127.0.0.1:9/",
      "network.dns.disablePrefetch": true,
      "network.prefetch-next": false,
      "extensions.update.enabled": false,
    },
  });
  const context = browser.defaultBrowserContext();
  return {
    newPage: () => browser.newPage(),
    setLoopback: (origin, state) => context.setPermission(origin,
      { permission: { name: "loopback-network" }, state }),
    close: () => browser.close(),
  };
}

let browser;
let firstInstall; // { token, sessionId } of the page-driven install, for the token check

before(async () => {
  browser = BROWSER === "firefox" ? await launchFirefox() : await launchChromium();
  await browser.setLoopback(PANEL, "granted");
  await browser.setLoopback(FOREIGN, "granted");
});

after(async () => {
  await browser?.close();
});

async function openPage(origin, helper = HELPER) {
  const page = await browser.newPage();
  page.on("pageerror", (err) => console.log(`[${BROWSER} ${origin}] page error: ${err.message}`));
  await page.goto(`${origin}/?helper=${encodeURIComponent(helper)}`);
  return page;
}

const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent);
const waitFor = (page, selector) => page.waitForSelector(selector, { timeout: WAIT });

// Every state of the dev panel that a test reaches: a screenshot, and axe-core's
// WCAG 2.1 A/AA and best-practice rules with no serious or critical violation.
async function screenshot(page, name) {
  const path = join(SCREENSHOTS, `${BROWSER}-dev-panel-${name}.png`);
  await page.screenshot({ path, fullPage: true });
  console.log(`screenshot: ${path}`);
  await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
    });
    return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  assert.deepEqual(violations, [], `accessibility of the dev panel, ${name}`);
}

// Runs `body` in the page with the pages' client module as its argument; its
// result comes back as JSON (WebDriver BiDi does not hand back an object met twice).
const withClient = (page, body, arg) => page.evaluate(
  async ({ source, arg }) => {
    const client = await import("/install-helper-client.js");
    return JSON.parse(JSON.stringify(await (0, eval)(`(${source})`)(client, arg)) ?? "null");
  }, { source: body.toString(), arg });

function stageEvents(events) {
  return events.filter((e) => e.state !== "running");
}

function assertChecklists(events) {
  for (const [stage, rows] of Object.entries(CHECKLISTS)) {
    const event = events.find((e) => e.stage === stage && e.state !== "running");
    assert.ok(event, `no "${stage}" event`);
    assert.deepEqual(event.checklistDelta.map((r) => [r.id, r.status, r.details]), rows, stage);
  }
}

// ---- permission granted: the whole flow ------------------------------------------

test("a page from the allowed public origin does health, scan and install and follows the events to completed", async () => {
  const page = await openPage(PANEL);
  const run = await page.evaluate(async ({ helper, router, password, wait }) => {
    const permission = (await navigator.permissions.query({ name: "loopback-network" })).state;
    const health = await (await fetch(`${helper}/health`)).json();
    const token = health.sessionToken;
    const scanReply = await fetch(`${helper}/scan`, {
      method: "POST", headers: { "X-Lumora-Install-Session": token },
    });
    const scan = await scanReply.json();
    const installReply = await fetch(`${helper}/install`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Lumora-Install-Session": token },
      body: JSON.stringify({ targetIp: router, password, saveProfile: true }),
    });
    const installStatus = installReply.status;
    const { sessionId } = await installReply.json();
    const events = await new Promise((resolve, reject) => {
      const got = [];
      setTimeout(() => reject(new Error(`the stream gave no last event: ${JSON.stringify(got.at(-1))}`)), wait);
      const source = new EventSource(`${helper}/events/${sessionId}?token=${encodeURIComponent(token)}`);
      source.onmessage = (m) => {
        const event = JSON.parse(m.data);
        got.push(event);
        if (event.stage === "completed" || event.state === "failure") {
          source.close();
          resolve(got);
        }
      };
      source.onerror = () => {
        if (source.readyState === EventSource.CLOSED) reject(new Error("event stream closed"));
      };
    });
    return {
      secure: window.isSecureContext, permission, health, token, scanStatus: scanReply.status, scan,
      installStatus, sessionId, events,
    };
  }, { helper: HELPER, router: ROUTER, password: PASSWORD, wait: WAIT });

  assert.equal(run.secure, true);
  assert.equal(run.permission, "granted");
  assert.equal(run.health.service, "lumora-install-helper");
  assert.match(run.token, /^[0-9a-f]{36}$/);
  assert.deepEqual(run.health.savedCredentialProfiles, []);

  assert.equal(run.scanStatus, 200);
  const router = run.scan.candidates.find((c) => c.ip === ROUTER);
  assert.ok(router, JSON.stringify(run.scan));
  assert.equal(router.sshReachable, true);
  assert.equal(router.fingerprintState, "new");
  assert.equal(router.hostKeyFingerprint, FINGERPRINT);
  assert.equal(run.scan.recommendedTargetIp, ROUTER); // the lab router is the desktop's gateway

  assert.equal(run.installStatus, 202);
  assert.match(run.sessionId, /^[0-9a-f]{24}$/);
  const stages = stageEvents(run.events);
  assert.deepEqual(stages.map((e) => [e.stage, e.state]), SUCCESS_STAGES.map((s) => [s, "success"]),
    JSON.stringify(stages, null, 1));
  assertChecklists(run.events);
  assert.ok(run.events.some((e) => e.copyableLogChunk === "bootstrap: installing the controller"),
    "the router's output reached the page");
  assert.ok(!JSON.stringify(run.events).includes(PASSWORD), "the password is in an event");
  firstInstall = { token: run.token, sessionId: run.sessionId };
  await page.close();
});

test("an EventSource with a wrong token fails; the right token opens the same stream", async () => {
  assert.ok(firstInstall, "needs the install of the first test");
  const page = await openPage(PANEL);
  const outcome = await page.evaluate(({ helper, sessionId, token }) => {
    const open = (tokenText) => new Promise((resolve) => {
      const source = new EventSource(`${helper}/events/${sessionId}?token=${encodeURIComponent(tokenText)}`);
      const received = [];
      source.onmessage = (m) => {
        received.push(JSON.parse(m.data).stage);
        source.close();
        resolve({ received, readyState: source.readyState });
      };
      source.onerror = () => {
        // A refused stream (401) is not retried: the browser closes it for good.
        if (source.readyState === EventSource.CLOSED) resolve({ received, readyState: source.readyState, failed: true });
      };
    });
    const wrong = token.slice(0, -1) + (token.endsWith("0") ? "1" : "0");
    return Promise.all([open(wrong), open(token)]);
  }, { helper: HELPER, ...firstInstall });
  const [wrong, right] = outcome;
  assert.deepEqual(wrong, { received: [], readyState: 2, failed: true });
  assert.deepEqual(right.received, ["helper detected"]);
  await page.close();
});

test("a page from an origin that is not allowed has its fetch rejected by CORS", async () => {
  const page = await openPage(FOREIGN);
  const outcome = await page.evaluate(async (helper) => {
    const result = {};
    try {
      await fetch(`${helper}/health`);
      result.cors = "resolved";
    } catch (err) {
      result.cors = `${err.name}: ${err.message}`;
    }
    // The same request without CORS reaches the helper (an opaque reply): what
    // stopped the first one was the browser's CORS check, not the network.
    const opaque = await fetch(`${helper}/health`, { mode: "no-cors" });
    result.opaqueType = opaque.type;
    return result;
  }, HELPER);
  assert.equal(outcome.cors, FETCH_FAILED);
  assert.equal(outcome.opaqueType, "opaque");
  // The client tells this apart from a helper that is not running.
  const kind = await withClient(page, async ({ connect }, helper) =>
    connect({ helper }).then(() => "connected", (err) => err.kind), HELPER);
  assert.equal(kind, "origin-not-allowed");
  // The dev panel on that origin says why it cannot reach the helper.
  await waitFor(page, '#health-status[data-state="error"]');
  assert.match(await textOf(page, "#health-status"), /does not allow the origin/);
  await waitFor(page, '#access[data-permission="origin"]');
  await screenshot(page, "origin-not-allowed");
  await page.close();
});

test("the dev panel installs with the saved profile and shows the stages and checklist", async () => {
  const page = await openPage(PANEL);
  await waitFor(page, '#health-status[data-state="ok"]');
  assert.equal(await page.$eval("#access", (e) => e.hidden), true, "no guidance while the helper answers");
  // The first test's install saved its password as a profile in the keyring.
  await waitFor(page, `#profiles tr[data-profile="${PROFILE}"]`);
  await screenshot(page, "ready");

  await page.click("#scan-button");
  await waitFor(page, `#candidates tr[data-ip="${ROUTER}"][data-key-state="trusted"]`);
  await screenshot(page, "scanned");
  assert.equal(await page.$eval("#target-ip", (e) => e.value), ROUTER);

  await page.click('input[name="credential"][value="profile"]');
  await page.$eval("#profile-select", (e, value) => { e.value = value; }, PROFILE);
  await page.click("#install-button");
  await waitFor(page, '#install-status[data-state="ok"], #install-status[data-state="error"]');
  const events = await page.evaluate(() => window.devPanel.events);
  assert.equal(await textOf(page, "#install-status"), "completed", JSON.stringify(stageEvents(events), null, 1));

  const login = events.find((e) => e.stage === "ssh authenticated" && e.state === "success");
  assert.equal(login.message, `SSH авторизация прошла через локальный профиль ${PROFILE}.`);
  assertChecklists(events);

  // What a person sees: every stage green, the five checklist rows, the log.
  const rows = await page.$$eval("#stages > li", (lis) => lis.map((li) => [li.dataset.stage, li.dataset.state]));
  assert.deepEqual(rows, SUCCESS_STAGES.map((s) => [s, "success"]));
  const items = await page.$$eval("ul.checklist li", (lis) => lis.map((li) => [li.dataset.item, li.dataset.status]));
  assert.deepEqual(items, [...CHECKLISTS["controller running"], ...CHECKLISTS["passwall verified"]]
    .map(([id, status]) => [id, status]));
  assert.match(await textOf(page, "#log"), /bootstrap: installing the controller/);
  // Copying is asynchronous (the clipboard API answers later): wait for its outcome.
  await page.click("#copy-log");
  await waitFor(page, '#copy-status[data-state="copied"], #copy-status[data-state="failed"]');
  assert.match(await textOf(page, "#copy-status"), /^copied \d+ lines$/);
  await screenshot(page, "completed");

  // A browser that lets neither the clipboard API nor the selection copy: the
  // panel says so instead of claiming a copy.
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error("not allowed"));
    document.execCommand = () => false;
  });
  await page.click("#copy-log");
  await waitFor(page, '#copy-status[data-state="failed"]');
  assert.equal(await textOf(page, "#copy-status"), "could not copy: select the log and copy it by hand");

  await page.close();
});

// The guide's example is a module (it imports the client): it runs as one,
// and hands its function to the test.
async function addExample(page, source) {
  await page.addScriptTag({ type: "module",
    content: `${source}\nwindow.installRouter = installRouter;\nwindow.exampleHelper = HELPER;` });
  await page.waitForFunction(() => typeof window.installRouter === "function");
}

const doc = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "docs", "USING.md"), "utf8");

test("the JavaScript example of docs/USING.md installs as written", async () => {
  const example = doc.match(/```js\n([\s\S]*?)\n```/);
  assert.ok(example, "no ```js block in docs/USING.md");
  const page = await openPage(PANEL);
  await addExample(page, example[1]);
  const events = await page.evaluate(async ({ helper, password, wait }) => {
    if (window.exampleHelper !== helper) throw new Error(`the example calls ${window.exampleHelper}`);
    const got = [];
    const late = new Promise((_, reject) => setTimeout(
      () => reject(new Error(`the stream gave no last event: ${JSON.stringify(got.at(-1))}`)), wait));
    await Promise.race([installRouter(password, (event) => got.push(event)), late]);
    return got;
  }, { helper: HELPER, password: PASSWORD, wait: WAIT });
  assert.deepEqual(stageEvents(events).map((e) => e.stage), SUCCESS_STAGES);
  assertChecklists(events);
  await page.close();
});

test("with the permission granted and no helper answering, the dev panel says the helper is not there", async () => {
  const page = await openPage(PANEL, "http://127.0.0.1:38499");
  await waitFor(page, '#access[data-permission="unreachable"]');
  assert.match(await textOf(page, "#access"), /helper did not answer: it is not running/);
  await screenshot(page, "unreachable");
  const kind = await withClient(page, async ({ connect }) =>
    connect({ helper: "http://127.0.0.1:38499" }).then(() => "connected", (err) => err.kind));
  assert.equal(kind, "not-running");
  await page.close();
});

test("on a host key mismatch the dev panel shows the trust reset command", async () => {
  const page = await openPage(PANEL, MISMATCH_HELPER);
  await waitFor(page, '#health-status[data-state="ok"]');
  await page.$eval("#target-ip", (e, ip) => { e.value = ip; }, ROUTER);
  await page.$eval("#password", (e, pw) => { e.value = pw; }, PASSWORD);
  await page.click("#install-button");
  await waitFor(page, '#install-status[data-state="error"]');
  const failed = await page.$eval('#stages > li[data-state="failure"]', (li) => [li.dataset.stage, li.textContent]);
  assert.equal(failed[0], "router found");
  assert.match(failed[1], /host_key_mismatch/);
  assert.match(failed[1], new RegExp(`lumora-install-helper-trust forget-host ${ROUTER.replaceAll(".", "\\.")}`));
  await screenshot(page, "host-key-mismatch");
  await page.close();
});

// ---- pages on this device: the permission at its default ----------------------------

// A page on localhost reaches the helper without the local network permission,
// whatever the browser answers when asked for it (Chromium: "prompt", and it
// never asks): a failed call is explained by the requests alone.
test("from localhost, with the permission at its default, a stopped helper is not-running and a refused origin origin-not-allowed", async () => {
  const kindOf = (page, helper) => withClient(page, async ({ connect }, helper) => {
    const permission = await navigator.permissions.query({ name: "loopback-network" })
      .then((p) => p.state, () => "unsupported");
    const kind = await connect({ helper }).then(() => "connected", (err) => err.kind);
    return { permission, kind };
  }, helper);

  const stopped = await openPage(LOCAL, "http://127.0.0.1:38499");
  const down = await kindOf(stopped, "http://127.0.0.1:38499");
  assert.equal(down.kind, "not-running", `permission ${down.permission}`);
  await waitFor(stopped, '#access[data-permission="unreachable"]');
  const advice = await textOf(stopped, "#access");
  assert.match(advice, /helper did not answer: it is not running/);
  assert.doesNotMatch(advice, /will ask|Allow/);
  assert.match(await textOf(stopped, "#health-status"), /helper is not running at/);
  await screenshot(stopped, "local-not-running");
  await stopped.close();

  const foreign = await openPage(LOCAL_FOREIGN);
  const refused = await kindOf(foreign, HELPER);
  assert.equal(refused.kind, "origin-not-allowed", `permission ${refused.permission}`);
  await waitFor(foreign, '#access[data-permission="origin"]');
  assert.match(await textOf(foreign, "#health-status"), /does not allow the origin http:\/\/localhost:3001/);
  await screenshot(foreign, "local-origin-not-allowed");
  await foreign.close();

  const allowed = await openPage(LOCAL);
  assert.equal((await kindOf(allowed, HELPER)).kind, "connected");
  await waitFor(allowed, '#health-status[data-state="ok"]');
  assert.equal(await allowed.$eval("#access", (e) => e.hidden), true, "no guidance while the helper answers");
  await allowed.close();
});

// ---- permission denied, and not yet decided ------------------------------------------

test("with the permission denied every call fails as if no helper ran, and the dev panel says how to allow it", async () => {
  await browser.setLoopback(PANEL, "denied");
  try {
    const page = await openPage(PANEL);
    const outcome = await page.evaluate(async (helper) => {
      const result = { permission: (await navigator.permissions.query({ name: "loopback-network" })).state };
      try {
        await fetch(`${helper}/health`);
        result.fetch = "resolved";
      } catch (err) {
        result.fetch = `${err.name}: ${err.message}`;
      }
      result.stream = await new Promise((resolve) => {
        const source = new EventSource(`${helper}/events/x?token=y`);
        source.onopen = () => resolve("open");
        source.onerror = () => resolve(source.readyState === EventSource.CLOSED ? "closed" : "retrying");
      });
      return result;
    }, HELPER);
    assert.equal(outcome.permission, "denied");
    assert.equal(outcome.fetch, FETCH_FAILED);
    assert.equal(outcome.stream, "closed");

    await waitFor(page, '#access[data-permission="denied"]');
    await waitFor(page, '#health-status[data-state="error"]');
    assert.match(await textOf(page, "#access"), /blocks this page from reaching this device.*Allow/s);
    await screenshot(page, "denied");

    // The example of docs/USING.md (the client) tells this apart from a helper that is not running.
    await addExample(page, doc.match(/```js\n([\s\S]*?)\n```/)[1]);
    const refused = await page.evaluate(() => installRouter("x", () => {}).then(() => "resolved",
      (err) => [err.kind, err.permission, err.message]));
    assert.deepEqual(refused.slice(0, 2), ["permission-denied", "denied"]);
    assert.match(refused[2], /blocked/);
    await page.close();
  } finally {
    await browser.setLoopback(PANEL, "granted");
  }
});

test("before the user has decided, the dev panel says the browser will ask and to choose Allow", async () => {
  await browser.setLoopback(PANEL, "prompt");
  try {
    const page = await openPage(PANEL);
    // Headless Chromium fails the call at once; Firefox waits on its prompt.
    await waitFor(page, '#access[data-permission="prompt"]');
    assert.match(await textOf(page, "#access"), /will ask.*choose Allow/s);
    await screenshot(page, "prompt");
    await page.close();
  } finally {
    await browser.setLoopback(PANEL, "granted");
  }
});

// ---- the pages' client -----------------------------------------------------------

test("the client renews an expired token once, and says token-expired when the renewed one is refused too", async () => {
  const page = await openPage(PANEL);
  const run = await withClient(page, async ({ connect }, helper) => {
    const calls = [];
    const counting = (url, init) => { calls.push(new URL(url).pathname); return fetch(url, init); };
    const client = await connect({ helper, fetch: counting });
    client.token = "0".repeat(36); // as after its 30 minutes
    const scan = await client.scan();
    const renewed = { token: client.token, candidates: scan.candidates.length, calls: [...calls] };
    // A page whose token the helper refuses whatever it does.
    const stale = await connect({ helper, fetch: (url, init) => {
      if (init?.headers?.["X-Lumora-Install-Session"]) init.headers["X-Lumora-Install-Session"] = "0".repeat(36);
      return fetch(url, init);
    } });
    const refused = await stale.scan().then(() => null, (e) => ({ kind: e.kind, status: e.status, text: e.text }));
    return { renewed, refused };
  }, HELPER);
  assert.match(run.renewed.token, /^[0-9a-f]{36}$/);
  assert.notEqual(run.renewed.token, "0".repeat(36));
  assert.deepEqual(run.renewed.calls, ["/health", "/scan", "/health", "/scan"]);
  assert.ok(run.renewed.candidates > 0);
  assert.deepEqual(run.refused, { kind: "token-expired", status: 401, text: "Missing or invalid per-tab session token." });
  await page.close();
});

test("the client follows a stream that ends early to the last event, each event once; a stream that never gets further is stream-ended", async () => {
  assert.ok(firstInstall, "needs the install of the first test");
  const page = await openPage(PANEL);
  const run = await withClient(page, async ({ connect }, { helper, sessionId, token }) => {
    // Streams cut after `cuts[i]` events (the i-th opening), the rest whole.
    const cutting = (cuts) => async (url, init) => {
      if (!new URL(url).pathname.startsWith("/events/")) return fetch(url, init);
      // Its own abort, so that a cut stream's connection is closed at once.
      const hangUp = new AbortController();
      init?.signal?.addEventListener("abort", () => hangUp.abort(), { once: true });
      const response = await fetch(url, { ...init, signal: hangUp.signal });
      const limit = cuts.shift();
      if (limit === undefined || !response.ok) return response;
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let text = "";
      while (text.split("\n\n").length - 1 < limit) {
        const { value, done } = await reader.read();
        if (done) break;
        text += decoder.decode(value, { stream: true });
      }
      hangUp.abort();
      const kept = text.split("\n\n").slice(0, limit).map((e) => e + "\n\n").join("");
      return new Response(kept, { status: 200, headers: { "Content-Type": "text/event-stream" } });
    };
    const whole = await connect({ helper });
    whole.token = token; // the token that started the first test's install
    const expected = await whole.follow(sessionId);
    const cut = await connect({ helper, fetch: cutting([3, 5]) });
    cut.token = token;
    const seen = [];
    const outcome = await cut.follow(sessionId, { onEvent: (e) => seen.push(e) });
    const stuck = await connect({ helper, fetch: cutting([2, 2, 2, 2, 2]) });
    stuck.token = token;
    const ended = await stuck.follow(sessionId, { reconnects: 3 }).then(() => null, (e) => e.kind);
    const missing = await whole.follow("0".repeat(24)).then(() => null, (e) => [e.kind, e.status, e.text]);
    return { expected: expected.events, seen, outcome, ended, missing };
  }, { helper: HELPER, ...firstInstall });
  assert.equal(run.outcome.ok, true);
  assert.equal(run.outcome.last.stage, "completed");
  assert.deepEqual(run.seen, run.expected, "each event once, in order, across three streams");
  assert.deepEqual(run.outcome.events, run.expected);
  assert.equal(run.ended, "stream-ended");
  assert.deepEqual(run.missing, ["refused", 404, "Install session was not found."]);
  await page.close();
});

// The lab's bootstrap prints "bootstrap: twice" twice at once: two events
// alike in every member, the timestamp included, that only their ids tell apart.
const TWICE = "bootstrap: twice";

test("a stream cut after 3 events is resumed by id: every event once, two identical router lines included", async () => {
  assert.ok(firstInstall, "needs the install of the first test");
  const page = await openPage(PANEL);
  const run = await withClient(page, async ({ connect }, { helper, sessionId, token, twice }) => {
    // Each opening of the stream: its URL and the ids of the frames it gave,
    // cut after `cuts[i]` frames (the rest whole).
    const openings = [];
    const cutting = (cuts) => async (url, init) => {
      if (!new URL(url).pathname.startsWith("/events/")) return fetch(url, init);
      const hangUp = new AbortController();
      init?.signal?.addEventListener("abort", () => hangUp.abort(), { once: true });
      const response = await fetch(url, { ...init, signal: hangUp.signal });
      const limit = cuts.shift() ?? Infinity;
      const opening = { url, ids: [] };
      openings.push(opening);
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let text = "";
      const body = new ReadableStream({
        async pull(controller) {
          for (;;) {
            const end = text.indexOf("\n\n");
            if (end >= 0) {
              const frame = text.slice(0, end + 2);
              text = text.slice(end + 2);
              opening.ids.push(frame.match(/^id: (\d+)\n/)?.[1] ?? "none");
              controller.enqueue(new TextEncoder().encode(frame));
              if (opening.ids.length >= limit) {
                hangUp.abort();
                controller.close();
              }
              return;
            }
            const { value, done } = await reader.read();
            if (done) return controller.close();
            text += decoder.decode(value, { stream: true });
          }
        },
        cancel() { hangUp.abort(); },
      });
      return new Response(body, { status: response.status, headers: response.headers });
    };
    const whole = await connect({ helper });
    whole.token = token;
    const expected = await whole.follow(sessionId);
    const first = expected.events.findIndex((e) => e.copyableLogChunk === twice);
    // Cut after 3 events, then between the two identical lines.
    const cut = await connect({ helper, fetch: cutting([3, first + 1 - 3]) });
    cut.token = token;
    const seen = [];
    const outcome = await cut.follow(sessionId, { onEvent: (e) => seen.push(e) });
    return { expected: expected.events, first, seen, outcome, openings };
  }, { helper: HELPER, ...firstInstall, twice: TWICE });

  const { expected, first, seen, openings } = run;
  assert.ok(first > 3, `the repeated line comes after the third event: ${first}`);
  assert.deepEqual(expected[first + 1], expected[first], "two events alike in every member");
  assert.equal(run.outcome.ok, true);
  assert.deepEqual(seen, expected, "each event once, in order, the repeated line twice");
  assert.equal(seen.filter((e) => e.copyableLogChunk === TWICE).length, 2);
  // Each reopening asked for what came after the last event seen, and got only that.
  const ids = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => String(from + i));
  assert.equal(openings.length, 3);
  assert.doesNotMatch(openings[0].url, /lastEventId/);
  assert.deepEqual(openings[0].ids, ids(1, 3));
  assert.match(openings[1].url, /&lastEventId=3$/);
  assert.deepEqual(openings[1].ids, ids(4, first + 1));
  assert.match(openings[2].url, new RegExp(`&lastEventId=${first + 1}$`));
  assert.deepEqual(openings[2].ids, ids(first + 2, expected.length));
  await page.close();
});

// EventSource reconnects by itself when its stream breaks, sending the id of
// the last event it got as Last-Event-ID. A proxy on loopback between the page
// and the helper breaks the first stream after 3 events.
test("EventSource reconnects with Last-Event-ID and gets only the events it missed", async () => {
  assert.ok(firstInstall, "needs the install of the first test");
  const helper = new URL(HELPER);
  const requests = []; // [method, path, Last-Event-ID, frames passed on]
  const upstreams = new Set(); // its requests to the helper: a stream stays open until closed here
  const proxy = createServer((req, res) => {
    const seen = [req.method, req.url, req.headers["last-event-id"] ?? null, 0];
    const first = !requests.some(([method, path]) => method === "GET" && path.startsWith("/events/"));
    requests.push(seen);
    const cutAfter = req.method === "GET" && req.url.startsWith("/events/") && first ? 3 : Infinity;
    const upstream = httpRequest({ host: helper.hostname, port: helper.port, method: req.method, path: req.url,
      headers: { ...req.headers, host: helper.host } }, (reply) => {
      const headers = { ...reply.headers };
      delete headers["transfer-encoding"];
      delete headers["content-length"];
      delete headers.connection;
      res.writeHead(reply.statusCode, headers);
      let text = "";
      reply.setEncoding("utf8");
      reply.on("data", (piece) => {
        text += piece;
        for (let end; seen[3] < cutAfter && (end = text.indexOf("\n\n")) >= 0;) {
          res.write(text.slice(0, end + 2));
          text = text.slice(end + 2);
          seen[3]++;
        }
        if (seen[3] >= cutAfter) {
          reply.destroy();
          res.end(); // the stream ends after its third event, as when the helper ends a stream
        }
      });
      reply.on("end", () => res.end(text));
    });
    upstreams.add(upstream);
    upstream.on("close", () => upstreams.delete(upstream));
    upstream.on("error", () => res.destroy());
    req.pipe(upstream);
  });
  await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
  const through = `http://127.0.0.1:${proxy.address().port}`;
  try {
    const page = await openPage(PANEL);
    const run = await page.evaluate(({ through, sessionId, token, wait }) => new Promise((resolve, reject) => {
      const got = [];
      let errors = 0;
      setTimeout(() => reject(new Error(`no last event: ${JSON.stringify(got.at(-1))}`)), wait);
      const source = new EventSource(`${through}/events/${sessionId}?token=${encodeURIComponent(token)}`);
      source.onerror = () => {
        errors++;
        if (source.readyState === EventSource.CLOSED) {
          reject(new Error(`the stream was closed for good after the events ${got.map((g) => g.id).join(",")}`));
        }
      };
      source.onmessage = (m) => {
        const event = JSON.parse(m.data);
        got.push({ id: m.lastEventId, event });
        if (event.stage === "completed" || event.state === "failure") {
          source.close();
          resolve({ got, errors });
        }
      };
    }), { through, ...firstInstall, wait: WAIT }).catch((err) => {
      throw new Error(`${err.message}; requests through the proxy: ${JSON.stringify(requests)}`);
    });
    await page.close();

    const whole = await openPage(PANEL);
    const expected = await withClient(whole, async ({ connect }, { helper, sessionId, token }) => {
      const client = await connect({ helper });
      client.token = token;
      return (await client.follow(sessionId)).events;
    }, { helper: HELPER, ...firstInstall });
    await whole.close();

    assert.ok(run.errors >= 1, "the stream broke and EventSource reconnected");
    assert.deepEqual(run.got.map((g) => g.event), expected, "every event once, in order");
    assert.deepEqual(run.got.map((g) => g.id), expected.map((_, i) => String(i + 1)));
    const opened = requests.filter(([method, path]) => method === "GET" && path.startsWith("/events/"));
    assert.equal(opened.length, 2, JSON.stringify(requests));
    assert.equal(opened[0][2], null, "the first stream sends no Last-Event-ID");
    assert.equal(opened[0][3], 3, "the first stream was cut after 3 events");
    assert.equal(opened[1][2], "3", "the reconnect sends Last-Event-ID: 3");
    assert.equal(opened[1][3], expected.length - 3, "the reconnect gets only the events it missed");
  } finally {
    for (const upstream of upstreams) upstream.destroy();
    proxy.closeAllConnections();
    proxy.close();
  }
});

// The runs are started one after another, each followed until its bootstrap
// says it waits: the lab's dropbear, like a router's, cuts off more than five
// logins in progress from one address, and the next run's download replaces
// the bootstrap file on the router, so a run not yet in its bootstrap could
// end at once and free its place.
test("at the cap of running installs the client says busy, with the helper's text", async () => {
  writeFileSync(HOLD_FILE, ""); // the installs wait in their bootstrap meanwhile
  const page = await openPage(PANEL);
  try {
    const run = await withClient(page, async ({ connect }, { helper, router, password }) => {
      const client = await connect({ helper });
      const request = { targetIp: router, password, saveProfile: false };
      const waitsInBootstrap = (id) => new Promise((resolve) => {
        const stop = new AbortController();
        const seen = (e) => {
          if (e.copyableLogChunk === "bootstrap: held") resolve(true);
          else if (e.state === "failure") resolve(false);
          else return;
          stop.abort();
        };
        client.follow(id, { signal: stop.signal, onEvent: seen }).then(() => resolve(false), () => resolve(false));
      });
      const held = [];
      for (let tries = 0; held.length < 8 && tries < 16; tries++) {
        const id = await client.startInstall(request);
        if (await waitsInBootstrap(id)) held.push(id);
      }
      const busy = await client.startInstall(request).then(() => null,
        (e) => ({ kind: e.kind, status: e.status, text: e.text }));
      window.heldInstalls = { client, held };
      return { held: held.length, busy };
    }, { helper: HELPER, router: ROUTER, password: PASSWORD });
    assert.equal(run.held, 8, "eight runs wait in their bootstrap");
    assert.deepEqual(run.busy, { kind: "busy", status: 503, text: "Too many installs are running." });
  } finally {
    rmSync(HOLD_FILE, { force: true });
  }
  // Released, each run goes on to its last event (eight runs on one router at
  // once may trip over each other's files there: a failure is an end too).
  const outcomes = await page.evaluate(async () => {
    const { client, held } = window.heldInstalls;
    return Promise.all(held.map((id) => client.follow(id).then((o) => o.last.stage === "completed" || o.last.state === "failure")));
  });
  assert.deepEqual(outcomes, Array(8).fill(true));
  await page.close();
});

test("the dev panel is used from the keyboard alone", async () => {
  const page = await openPage(PANEL);
  await waitFor(page, '#health-status[data-state="ok"]');
  // Scan with the keyboard: Tab to the button, Enter.
  const stops = [];
  for (let i = 0; i < 40 && !stops.includes("scan-button"); i++) {
    await page.keyboard.press("Tab");
    stops.push(await page.evaluate(() => document.activeElement.id || document.activeElement.name));
  }
  await page.keyboard.press("Enter");
  await waitFor(page, `#candidates tr[data-ip="${ROUTER}"]`);
  // Every control is a Tab stop, in the page's order, and shows where the focus is.
  const unmarked = [];
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    const [at, outline] = await page.evaluate(() => [document.activeElement.id || document.activeElement.name,
      getComputedStyle(document.activeElement).outlineStyle]);
    if (at === "health-button" && stops.includes("log")) break;
    stops.push(at);
    if (outline === "none" && at) unmarked.push(at);
  }
  assert.deepEqual(unmarked.filter((id) => id.endsWith("button")), [], "focus is visible on the buttons");
  for (const control of ["health-button", "scan-button", "candidate", "target-ip", "credential", "password",
    "save-profile", "profile-select", "install-button", "copy-log", "log"]) {
    assert.ok(stops.includes(control), `${control} is not reached with Tab: ${stops.join(" ")}`);
  }
  // The radio group takes the arrow keys.
  await page.focus('input[name="credential"][value="password"]');
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.$eval('input[name="credential"]:checked', (e) => e.value), "profile");
  await page.close();
});
