// The helper from a real page: headless Debian Chromium, driven by
// playwright-core, inside the lab's desktop namespace (test_browser.py starts
// the lab and runs this there). Pages use fetch and EventSource only.
//
// Environment: PANEL_ORIGIN (allowed), FOREIGN_ORIGIN (not allowed), HELPER_URL,
// ROUTER_IP, ROUTER_PASSWORD, ROUTER_FINGERPRINT, SCREENSHOT (a .png path).
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";

const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};
const PANEL = env("PANEL_ORIGIN");
const FOREIGN = env("FOREIGN_ORIGIN");
const HELPER = env("HELPER_URL");
const ROUTER = env("ROUTER_IP");
const PASSWORD = env("ROUTER_PASSWORD");
const FINGERPRINT = env("ROUTER_FINGERPRINT");
const SCREENSHOT = env("SCREENSHOT");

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
const WAIT = 180_000; // an install in the lab takes seconds; a loaded machine gets room

let userDataDir;
let context;
let firstInstall; // { token, sessionId } of the page-driven install, for the token check

before(async () => {
  userDataDir = mkdtempSync(join(tmpdir(), "lumora-chromium-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
    ],
    viewport: { width: 1100, height: 900 },
  });
});

after(async () => {
  await context?.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

async function openPage(origin) {
  const page = await context.newPage();
  page.on("pageerror", (err) => console.log(`[${origin}] page error: ${err.message}`));
  await page.goto(`${origin}/?helper=${encodeURIComponent(HELPER)}`);
  return page;
}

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

test("a page from the allowed origin does health, scan and install and follows the events to completed", async () => {
  const page = await openPage(PANEL);
  const run = await page.evaluate(async ({ helper, router, password }) => {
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
    return { health, token, scanStatus: scanReply.status, scan, installStatus, sessionId, events };
  }, { helper: HELPER, router: ROUTER, password: PASSWORD });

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
  assert.equal(outcome.cors, "TypeError: Failed to fetch");
  assert.equal(outcome.opaqueType, "opaque");
  // The dev panel on that origin says why it cannot reach the helper.
  const status = page.locator("#health-status");
  await status.and(page.locator('[data-state="error"]')).waitFor({ timeout: WAIT });
  assert.match(await status.textContent(), /does not allow the origin/);
  await page.close();
});

test("the dev panel installs with the saved profile and shows the stages and checklist", async () => {
  const page = await openPage(PANEL);
  await page.locator('#health-status[data-state="ok"]').waitFor({ timeout: WAIT });
  // The first test's install saved its password as a profile in the keyring.
  await page.locator(`#profiles tr[data-profile="${PROFILE}"]`).waitFor({ timeout: WAIT });

  await page.click("#scan-button");
  await page.locator(`#candidates tr[data-ip="${ROUTER}"][data-key-state="trusted"]`).waitFor({ timeout: WAIT });
  assert.equal(await page.inputValue("#target-ip"), ROUTER);

  await page.check('input[name="credential"][value="profile"]');
  await page.selectOption("#profile-select", PROFILE);
  await page.click("#install-button");
  await page.locator('#install-status[data-state="ok"], #install-status[data-state="error"]')
    .waitFor({ timeout: WAIT });
  const events = await page.evaluate(() => window.devPanel.events);
  assert.equal(await page.textContent("#install-status"), "completed", JSON.stringify(stageEvents(events), null, 1));

  const login = events.find((e) => e.stage === "ssh authenticated" && e.state === "success");
  assert.equal(login.message, `SSH авторизация прошла через локальный профиль ${PROFILE}.`);
  assertChecklists(events);

  // What a person sees: every stage green, the five checklist rows, the log.
  const rows = await page.$$eval("#stages > li", (lis) => lis.map((li) => [li.dataset.stage, li.dataset.state]));
  assert.deepEqual(rows, SUCCESS_STAGES.map((s) => [s, "success"]));
  const items = await page.$$eval("ul.checklist li", (lis) => lis.map((li) => [li.dataset.item, li.dataset.status]));
  assert.deepEqual(items, [...CHECKLISTS["controller running"], ...CHECKLISTS["passwall verified"]]
    .map(([id, status]) => [id, status]));
  assert.match(await page.textContent("#log"), /bootstrap: installing the controller/);
  await page.click("#copy-log");
  assert.match(await page.textContent("#copy-status"), /^copied \d+ lines$/);

  await page.screenshot({ path: SCREENSHOT, fullPage: true });
  console.log(`screenshot: ${SCREENSHOT}`);
  await page.close();
});

test("the JavaScript example of docs/USING.md installs as written", async () => {
  const doc = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "docs", "USING.md"), "utf8");
  const example = doc.match(/```js\n([\s\S]*?)\n```/);
  assert.ok(example, "no ```js block in docs/USING.md");
  const page = await openPage(PANEL);
  await page.addScriptTag({ content: `${example[1]}\nwindow.installRouter = installRouter;` });
  const events = await page.evaluate(async ({ helper, password }) => {
    if (HELPER !== helper) throw new Error(`the example calls ${HELPER}`);
    const got = [];
    await installRouter(password, (event) => got.push(event));
    return got;
  }, { helper: HELPER, password: PASSWORD });
  assert.deepEqual(stageEvents(events).map((e) => e.stage), SUCCESS_STAGES);
  assertChecklists(events);
  await page.close();
});
