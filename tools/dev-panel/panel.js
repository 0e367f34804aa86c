// The dev panel: calls the install helper as the web panel does, through the
// pages' client (install-helper-client.js), and shows every reply. Everything
// it learns is also kept in window.devPanel, where the browser test reads it.
import { connect, HelperError, pageIsLocal } from "./install-helper-client.js";

const STAGES = [
  "helper detected",
  "router found",
  "ssh authenticated",
  "bootstrap downloaded",
  "packages installed",
  "controller running",
  "passwall verified",
  "completed",
];

const params = new URLSearchParams(location.search);
const helperUrl = (params.get("helper") || "http://127.0.0.1:38471").replace(/\/+$/, "");

const state = {
  helperUrl,
  client: null,      // the connected HelperClient
  health: null,      // the last /health reply
  token: "",         // this tab's per-tab token
  error: null,       // the last HelperError: { kind, status, text, message }
  scan: null,        // the last /scan reply
  sessionId: "",
  events: [],        // every event of the current install, in order
  outcome: null,     // null while running, then "completed" or the failure code
  abort: null,       // stops following the current install
  access: "",        // "prompt", "denied", "granted" or "unsupported": reaching this device
  permission: null,  // its PermissionStatus
};
window.devPanel = state;

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "dataset") Object.assign(node.dataset, v);
    else if (k === "className") node.className = v;
    else node.setAttribute(k, v);
  }
  for (const child of children) {
    if (child !== null && child !== undefined) node.append(child);
  }
  return node;
}

function badge(text, kind = text) {
  return el("span", { className: "badge " + kind }, text);
}

function setStatus(id, kind, text) {
  const node = $(id);
  node.dataset.state = kind;
  node.textContent = text;
}

// What a failed call means, for the status line; keeps the error for the tests.
function describe(err) {
  state.error = err instanceof HelperError
    ? { kind: err.kind, status: err.status, text: err.text, message: err.message }
    : { kind: "other", status: 0, text: "", message: String(err) };
  if (!(err instanceof HelperError)) return String(err);
  switch (err.kind) {
    case "permission-denied":
      return `${err.message} (see above)`;
    case "origin-not-allowed":
      return `the helper at ${helperUrl} does not allow the origin ${location.origin} ` +
        "(LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS)";
    case "not-running":
      return `the helper is not running at ${helperUrl}`;
    case "busy":
      return `the helper is busy: ${err.text} Try again in a moment.`;
    default:
      return err.message;
  }
}

// ---- 0. the browser's local network access permission ---------------------------

// Browsers let a public page reach this device (127.0.0.1) only with the
// user's permission, named "loopback-network"; older Chromium knows only
// "local-network-access". Gives the permission's PermissionStatus, or null
// where the browser has neither (it does not gate such requests).
async function loopbackPermission() {
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return await navigator.permissions.query({ name });
    } catch {
      // not a permission this browser knows: try the next name
    }
  }
  return null;
}

const ACCESS_TEXT = {
  prompt: ["Your browser will ask to let this page reach this device",
    "The panel installs through the Lumora install helper, a small program on this computer. " +
    "When the browser asks whether this site may access other apps and services on this device " +
    "(local network access), choose Allow."],
  denied: ["Your browser blocks this page from reaching this device",
    "Access to apps on this device was refused for this site, so the panel cannot reach the install " +
    "helper. To allow it again: click the icon at the left of the address bar (site information), " +
    "set \u201cLocal network access\u201d / \u201cApps on this device\u201d to Allow (in Firefox: " +
    "remove the blocked permission there), then reload this page."],
  origin: ["The install helper does not allow this site",
    "The helper runs on this computer but does not accept calls from this page's origin. Add the origin " +
    "to LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS and restart the helper."],
  unreachable: ["The install helper does not answer",
    "The helper did not answer: it is not running on this computer. Start it (systemctl --user start " +
    "lumora-install-helper), then check again."],
};

// Shows what to do for `what` ("prompt", "denied", "origin", "unreachable"), or nothing.
function showAccess(what) {
  const box = $("access");
  box.dataset.permission = what || "none";
  box.hidden = !ACCESS_TEXT[what];
  if (box.hidden) return;
  $("access-title").textContent = ACCESS_TEXT[what][0];
  $("access-text").textContent = ACCESS_TEXT[what][1];
}

// A page on this device (localhost) needs no permission to reach the helper:
// whatever the browser's permission says there ("prompt" in Chromium), it is
// never asked for, so it is neither read nor shown.
async function readAccess() {
  if (pageIsLocal()) {
    state.access = "unsupported";
    return state.access;
  }
  if (!state.permission) {
    state.permission = await loopbackPermission();
    if (state.permission) {
      state.permission.onchange = () => {
        state.access = state.permission.state;
        showAccess(state.access === "granted" ? null : state.access);
        if (state.access === "granted") checkHealth();
      };
    }
  }
  state.access = state.permission ? state.permission.state : "unsupported";
  return state.access;
}

async function checkHealth() {
  // Asked before the first call, so that the prompt does not come unexplained.
  const access = await readAccess();
  showAccess(access === "prompt" || access === "denied" ? access : null);
  setStatus("health-status", "busy", "asking the helper…");
  let health;
  try {
    if (!state.client) state.client = await connect({ helper: helperUrl });
    health = state.client.health === state.health ? await state.client.refreshToken() : state.client.health;
  } catch (err) {
    const kind = err instanceof HelperError ? err.kind : "";
    if (kind === "permission-denied") showAccess(err.permission);
    else if (kind === "origin-not-allowed") showAccess("origin");
    else if (kind === "not-running") showAccess("unreachable");
    else showAccess(null);
    setStatus("health-status", "error", describe(err));
    return false;
  }
  showAccess(null);
  state.health = health;
  state.token = state.client.token;
  setStatus("health-status", "ok", `${health.service} is running`);
  $("health-details").hidden = false;
  $("health-version").textContent = health.version;
  $("health-capabilities").textContent = Object.entries(health.capabilities)
    .filter(([, on]) => on).map(([name]) => name).join(", ");
  $("health-token").textContent = health.sessionToken;
  renderProfiles(health.savedCredentialProfiles);
  $("scan-button").disabled = false;
  $("install-button").disabled = false;
  return true;
}

function renderProfiles(profiles) {
  const body = $("profiles").tBodies[0];
  body.replaceChildren();
  const select = $("profile-select");
  select.replaceChildren();
  if (profiles.length === 0) {
    body.append(el("tr", { className: "empty" }, el("td", { colspan: "4" }, "none")));
    select.append(el("option", { value: "" }, "(no saved profiles)"));
    return;
  }
  for (const p of profiles) {
    body.append(el("tr", { dataset: { profile: p.id } },
      el("td", {}, p.id), el("td", {}, p.label), el("td", {}, p.username),
      el("td", {}, p.lastUsedAt ?? "never")));
    select.append(el("option", { value: p.id }, p.label));
  }
}

// ---- 2. scan -------------------------------------------------------------------

async function scan() {
  $("scan-button").disabled = true;
  setStatus("scan-status", "busy", "probing the candidate addresses…");
  try {
    state.scan = await state.client.scan();
    state.token = state.client.token;
    renderCandidates(state.scan);
    const found = state.scan.candidates.filter((c) => c.sshReachable).length;
    setStatus("scan-status", "ok",
      `${found} of ${state.scan.candidates.length} addresses answer SSH` +
      (state.scan.recommendedTargetIp ? `; recommended ${state.scan.recommendedTargetIp}` : ""));
  } catch (err) {
    setStatus("scan-status", "error", describe(err));
  } finally {
    $("scan-button").disabled = false;
  }
}

function renderCandidates(reply) {
  const body = $("candidates").tBodies[0];
  body.replaceChildren();
  // Preselect the recommended address, or else the first that answers.
  const pick = reply.recommendedTargetIp ||
    (reply.candidates.find((c) => c.sshReachable) || {}).ip || "";
  for (const c of reply.candidates) {
    const radio = el("input", { type: "radio", name: "candidate", value: c.ip, "aria-label": `Install on ${c.ip}` });
    radio.checked = c.ip === pick;
    radio.addEventListener("change", () => { $("target-ip").value = c.ip; });
    body.append(el("tr", { dataset: { ip: c.ip, keyState: c.fingerprintState } },
      el("td", {}, radio),
      el("td", {}, c.ip, c.recommended ? " " : null, c.recommended ? badge("recommended", "success") : null),
      el("td", {}, c.source),
      el("td", {}, c.sshReachable ? badge("yes") : badge("no")),
      el("td", {}, badge(c.fingerprintState)),
      el("td", { className: "fingerprint" }, c.hostKeyFingerprint || "")));
  }
  if (pick) $("target-ip").value = pick;
}

// ---- 3. install ------------------------------------------------------------------

async function install(event) {
  event.preventDefault();
  const targetIp = $("target-ip").value;
  const useProfile = document.querySelector('input[name="credential"]:checked').value === "profile";
  const request = useProfile
    ? { targetIp, credentialProfileId: $("profile-select").value, password: "", saveProfile: false }
    : { targetIp, credentialProfileId: "", password: $("password").value, saveProfile: $("save-profile").checked };
  $("install-button").disabled = true;
  state.installTarget = targetIp;
  setStatus("install-status", "busy", "starting…");
  let sessionId;
  try {
    sessionId = await state.client.startInstall(request);
  } catch (err) {
    setStatus("install-status", "error", describe(err));
    $("install-button").disabled = false;
    return;
  }
  setStatus("install-status", "busy", `running (session ${sessionId})`);
  follow(sessionId);
}

// ---- 4. the event stream ------------------------------------------------------------

// Follows the run through the client, which opens the stream again when it
// ends early and drops what the replay repeats: each event comes once.
async function follow(sessionId) {
  state.abort?.abort();
  const abort = new AbortController();
  state.abort = abort;
  state.sessionId = sessionId;
  $("session-id").textContent = "session " + sessionId;
  resetProgress();
  try {
    const outcome = await state.client.follow(sessionId, { onEvent, signal: abort.signal });
    const last = outcome.last;
    finish(outcome.ok ? "completed" : (last.code || "failure"),
      outcome.ok ? "completed" : `failed at "${last.stage}": ${last.code}`);
  } catch (err) {
    if (abort.signal.aborted) return;
    setStatus("install-status", "error", `the event stream failed: ${describe(err)}`);
    $("install-button").disabled = false;
  }
}

function resetProgress() {
  state.events = [];
  state.outcome = null;
  $("log").textContent = "";
  $("stages").replaceChildren(...STAGES.map((stage) =>
    el("li", { dataset: { stage, state: "pending" } },
      el("div", { className: "stage-head" },
        badge("pending"), el("span", { className: "stage-name" }, stage)))));
}

function stageRow(stage) {
  let row = [...$("stages").children].find((li) => li.dataset.stage === stage);
  if (!row) {  // a stage this page does not know: show it at the end
    row = el("li", { dataset: { stage, state: "pending" } },
      el("div", { className: "stage-head" }, badge("pending"), el("span", { className: "stage-name" }, stage)));
    $("stages").append(row);
  }
  return row;
}

function onEvent(ev) {
  state.events.push(ev);
  const row = stageRow(ev.stage);
  if (ev.copyableLogChunk !== undefined || ev.state === "running") {
    appendLog(`[${ev.timestamp}] ${ev.stage}: ${ev.copyableLogChunk ?? ""}`);
    if (row.dataset.state === "pending") setStageState(row, "running");
    return;
  }
  setStageState(row, ev.state);
  row.querySelectorAll(".stage-message, .stage-code, ul.checklist").forEach((n) => n.remove());
  row.append(el("div", { className: "stage-message" }, ev.message));
  if (ev.code) row.append(el("div", { className: "stage-code" }, ev.code));
  if (ev.code === "host_key_mismatch") row.append(trustResetHint(ev));
  if (ev.checklistDelta && ev.checklistDelta.length) {
    row.append(el("ul", { className: "checklist" }, ...ev.checklistDelta.map((item) =>
      el("li", { dataset: { item: item.id, status: item.status } },
        badge(item.status), " ", item.label,
        item.details ? el("span", { className: "details" }, " — " + item.details) : null))));
  }
  appendLog(`[${ev.timestamp}] ${ev.stage}: ${ev.state}: ${ev.message}${ev.code ? " (" + ev.code + ")" : ""}`);
  if (ev.state === "success" && ev.stage !== "completed") {
    setStatus("install-status", "busy", `running: ${ev.stage}`);
  }
}

// The router presents another host key than the one pinned for it: after a
// reset or reflash that is expected, and the user resets the trust explicitly.
function trustResetHint(ev) {
  const ip = state.installTarget || $("target-ip").value;
  return el("div", { className: "stage-hint" },
    "If the router was reset or reflashed, forget its old key on this computer, then install again: ",
    el("code", {}, `lumora-install-helper-trust forget-host ${ip}`));
}

function setStageState(row, stageState) {
  row.dataset.state = stageState;
  row.querySelector(".badge").replaceWith(badge(stageState));
}

function finish(outcome, text) {
  state.outcome = outcome;
  setStatus("install-status", outcome === "completed" ? "ok" : "error", text);
  $("install-button").disabled = false;
  // A saved profile and its last use show up in the next health reply.
  checkHealth();
}

function appendLog(line) {
  const log = $("log");
  log.textContent += line + "\n";
  log.scrollTop = log.scrollHeight;
}

async function copyLog() {
  const text = $("log").textContent;
  const status = $("copy-status");
  status.dataset.state = "copying";
  status.textContent = "";
  const copied = await copyText(text);
  status.dataset.state = copied ? "copied" : "failed";
  status.textContent = copied
    ? `copied ${text.split("\n").length - 1} lines`
    : "could not copy: select the log and copy it by hand";
}

// The clipboard API needs a secure context and a focused page; the selection
// fallback covers the rest. Either way the caller learns whether it worked.
async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const range = document.createRange();
    range.selectNodeContents($("log"));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const copied = document.execCommand("copy");
    getSelection().removeAllRanges();
    return copied;
  }
}

$("page-origin").textContent = location.origin;
$("helper-url").textContent = helperUrl;
$("health-button").addEventListener("click", checkHealth);
$("scan-button").addEventListener("click", scan);
$("install-form").addEventListener("submit", install);
$("copy-log").addEventListener("click", copyLog);
resetProgress();
checkHealth();
