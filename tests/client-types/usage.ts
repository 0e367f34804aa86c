// A page that uses the pages' client as docs/API.md and docs/USING.md
// describe it: every request form, reply, error kind, failure code, stage and
// reply text. It is only type-checked (tsc --strict, see check_types.py);
// a declaration that does not admit what the documents say fails the check.
import {
  connect, DEFAULT_HELPER, HelperClient, HelperError, isLastEvent, loopbackAccess, pageIsLocal, TOKEN_HEADER,
} from "../../packages/install-helper-client/index.js";
import type {
  ChecklistItem, CredentialProfile, FailureCode, HealthResponse, HelperErrorKind, InstallEvent, InstallOutcome,
  InstallRequest, InstallResponse, LoopbackAccess, ReplyText, ScanCandidate, ScanResponse, Stage,
} from "../../packages/install-helper-client/index.js";

function unreachable(value: never): never {
  throw new Error(`not in the documents: ${String(value)}`);
}

// ---- requests -----------------------------------------------------------------

const typed: InstallRequest = { targetIp: "192.168.1.1", password: "router password" };
const typedAndSaved: InstallRequest = { targetIp: "192.168.1.1", password: "router password", saveProfile: true };
const typedNotSaved: InstallRequest = { targetIp: "192.168.1.1", password: "router password", saveProfile: false };
const withProfile: InstallRequest = { targetIp: "192.168.1.1", credentialProfileId: "root@192.168.1.1" };
// Neither a password nor a profile id: the helper tries the saved profiles.
const savedProfiles: InstallRequest = { targetIp: "192.168.1.1" };
// @ts-expect-error password and credentialProfileId are mutually exclusive
const both: InstallRequest = { targetIp: "192.168.1.1", password: "x", credentialProfileId: "root@192.168.1.1" };
// @ts-expect-error targetIp is required
const noTarget: InstallRequest = { password: "x" };
export const requests = [typed, typedAndSaved, typedNotSaved, withProfile, savedProfiles, both, noTarget];

// ---- replies ------------------------------------------------------------------

const profile: CredentialProfile = { id: "root@192.168.1.1", label: "root@192.168.1.1", username: "root", lastUsedAt: null };
const used: CredentialProfile = { ...profile, lastUsedAt: "2026-05-01T08:30:00Z" };
export const health: HealthResponse = {
  service: "lumora-install-helper",
  version: "0.1.0",
  sessionToken: "0123456789abcdef0123456789abcdef0123",
  capabilities: { scan: true, install: true, events: true, secureStorage: true },
  savedCredentialProfiles: [used, profile],
};
const candidates: ScanCandidate[] = (["new", "trusted", "mismatch", "unknown"] as const).map((fingerprintState) => ({
  ip: "192.168.1.1", source: "default_gateway", sshReachable: fingerprintState !== "unknown", fingerprintState,
  recommended: true,
}));
candidates.push({ ip: "192.168.99.1", source: "known_ip", sshReachable: true, fingerprintState: "new",
  hostKeyFingerprint: "SHA256:abc", recommended: false });
export const scanned: ScanResponse[] = [{ recommendedTargetIp: "192.168.1.1", candidates }, { candidates: [] }];
export const started: InstallResponse = { sessionId: "0123456789abcdef01234567" };

const rows: ChecklistItem[] = [
  { id: "controller-package", label: "lumora-controller-agent установлен", status: "success", details: "0.9.3" },
  { id: "controller-service", label: "Controller service", status: "failure", details: "stopped" },
  { id: "passwall-package", label: "luci-app-passwall2 установлен", status: "failure", details: "пакет не найден" },
  { id: "passwall-service", label: "PassWall2 service", status: "success" },
  { id: "pending-review", label: "Новый роутер будет ждать review в панели", status: "success" },
];
export const events: InstallEvent[] = [
  { stage: "helper detected", state: "success", message: "Локальный helper принял install-команду.", timestamp: "2026-05-01T08:30:00Z" },
  { stage: "packages installed", state: "running", message: "Лог packages installed", timestamp: "2026-05-01T08:30:01Z",
    copyableLogChunk: "bootstrap: installing the controller" },
  { stage: "controller running", state: "failure", message: "…", timestamp: "2026-05-01T08:30:02Z",
    checklistDelta: rows, code: "verification_failed" },
];

// Every stage, in the documents' order.
const STAGES: Stage[] = ["helper detected", "router found", "ssh authenticated", "bootstrap downloaded",
  "packages installed", "controller running", "passwall verified", "completed"];
export function stageIndex(stage: Stage): number {
  switch (stage) {
    case "helper detected": case "router found": case "ssh authenticated": case "bootstrap downloaded":
    case "packages installed": case "controller running": case "passwall verified": case "completed":
      return STAGES.indexOf(stage);
    default:
      return unreachable(stage);
  }
}

// Every failure code of the documents, and no other.
export function advice(code: FailureCode): string {
  switch (code) {
    case "router_not_found": return "check the router's address";
    case "host_key_mismatch": return "lumora-install-helper-trust forget-host <address>";
    case "auth_failed": return "type the router's password";
    case "bootstrap_failed": return "see the log";
    case "verification_failed": return "see the checklist";
    case "run_interrupted": return "try again";
    default: return unreachable(code);
  }
}

// Every plain-text reply of the helper, and no other.
export const REPLIES: Record<ReplyText, number[]> = {
  "Origin is not allowed.": [403],
  "Method not allowed.": [405],
  "Missing or invalid per-tab session token.": [401],
  "Request body must be valid JSON.": [400],
  "targetIp is required.": [400],
  "password and credentialProfileId are mutually exclusive.": [400],
  "Too many installs are running.": [503],
  "Install session was not found.": [404],
  "Session token is invalid.": [401],
  "Streaming is not supported.": [500],
  "Too many event streams are open.": [503],
  "The helper is busy; try again.": [503],
  "The helper is short of resources; try again.": [503],
  "404 page not found": [404],
  "400 Bad Request": [400],
  "Request body too large.": [413],
  "Request header fields too large.": [431],
  "Too many connections.": [503],
};

// ---- errors -------------------------------------------------------------------

export function explain(err: HelperError): string {
  const kind: HelperErrorKind = err.kind;
  switch (kind) {
    case "not-running": return `start the helper at ${DEFAULT_HELPER}`;
    case "permission-denied": return err.permission === "prompt" ? "the browser will ask" : "allow it in site settings";
    case "origin-not-allowed": return "LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS";
    case "busy": return err.text === "Too many installs are running." ? "wait for a run to end" : "try again";
    case "token-expired": return `a new token for ${TOKEN_HEADER}`;
    case "refused": return `${err.status} ${err.text}`;
    case "stream-ended": return "follow it again";
    default: return unreachable(kind);
  }
}

// ---- the client, as the guide's example uses it -----------------------------------

export async function installRouter(password: string, onEvent: (event: InstallEvent) => void): Promise<InstallEvent> {
  const access: LoopbackAccess = await loopbackAccess();
  if (access === "prompt" && !pageIsLocal()) onEvent(events[0]);
  try {
    const helper: HelperClient = await connect({ helper: DEFAULT_HELPER, location: { hostname: "localhost" } });
    const token: string = helper.token;
    const health: HealthResponse = helper.health ?? await helper.refreshToken();
    const { recommendedTargetIp: targetIp } = await helper.scan();
    if (!targetIp || !token) throw new Error("no router found");
    const request: InstallRequest = health.savedCredentialProfiles.length > 0
      ? { targetIp, credentialProfileId: health.savedCredentialProfiles[0].id }
      : { targetIp, password, saveProfile: true };
    const outcome: InstallOutcome = await helper.install(request, { onEvent, reconnects: 3 });
    const sessionId: string = await helper.startInstall({ targetIp });
    const again: InstallOutcome = await helper.follow(sessionId, { signal: new AbortController().signal });
    if (!outcome.ok && outcome.last.code !== undefined) throw new Error(advice(outcome.last.code));
    if (again.last.code === "run_interrupted") throw new Error("try again");
    if (!isLastEvent(outcome.last)) throw new Error("not the last event");
    return outcome.last;
  } catch (err) {
    if (err instanceof HelperError) err.message = explain(err);
    throw err;
  }
}
