// Types of the install helper's client; the replies and events are described
// in docs/api/openapi.json and docs/API.md.

export const DEFAULT_HELPER: string;
export const TOKEN_HEADER: "X-Lumora-Install-Session";

export type HelperErrorKind =
  | "not-running"
  | "permission-denied"
  | "origin-not-allowed"
  | "busy"
  | "token-expired"
  | "refused"
  | "stream-ended";

/** Every plain-text reply of the helper, without its line feed. */
export type ReplyText =
  | "Origin is not allowed."
  | "Method not allowed."
  | "Missing or invalid per-tab session token."
  | "Request body must be valid JSON."
  | "targetIp is required."
  | "password and credentialProfileId are mutually exclusive."
  | "Too many installs are running."
  | "Install session was not found."
  | "Session token is invalid."
  | "Streaming is not supported."
  | "Too many event streams are open."
  | "The helper is busy; try again."
  | "The helper is short of resources; try again."
  | "404 page not found"
  | "400 Bad Request"
  | "Request body too large."
  | "Request header fields too large."
  | "Too many connections.";

export class HelperError extends Error {
  constructor(kind: HelperErrorKind, message: string,
    options?: { status?: number; text?: "" | ReplyText; permission?: "" | PermissionState; cause?: unknown });
  name: "HelperError";
  kind: HelperErrorKind;
  /** The helper's HTTP status; 0 when there was no reply. */
  status: number;
  /** The helper's plain-text refusal, without its line feed; "" when there was no reply. */
  text: "" | ReplyText;
  /** "denied" or "prompt" for kind "permission-denied". */
  permission: "" | PermissionState;
}

export type LoopbackAccess = PermissionState | "unsupported";
export function loopbackAccess(permissions?: Permissions): Promise<LoopbackAccess>;
/** Is the page itself on this device (localhost, 127.0.0.0/8, [::1])? */
export function pageIsLocal(location?: { hostname: string }): boolean;

export interface CredentialProfile {
  id: string;
  label: string;
  username: string;
  lastUsedAt: string | null;
}

export interface HealthResponse {
  service: "lumora-install-helper";
  version: string;
  sessionToken: string;
  capabilities: { scan: true; install: true; events: true; secureStorage: true };
  savedCredentialProfiles: CredentialProfile[];
}

export interface ScanCandidate {
  ip: string;
  source: "known_ip" | "default_gateway";
  sshReachable: boolean;
  fingerprintState: "new" | "trusted" | "mismatch" | "unknown";
  hostKeyFingerprint?: string;
  recommended: boolean;
}

export interface ScanResponse {
  recommendedTargetIp?: string;
  candidates: ScanCandidate[];
}

/**
 * The body of POST /install: a typed password (saved as a profile with
 * saveProfile), a saved profile's id, or neither (the helper then tries the
 * saved profiles). Never a password together with a profile id.
 */
export type InstallRequest =
  | { targetIp: string; password: string; saveProfile?: boolean; credentialProfileId?: never }
  | { targetIp: string; credentialProfileId: string; password?: never; saveProfile?: never }
  | { targetIp: string; password?: never; credentialProfileId?: never; saveProfile?: never };

/** The reply to POST /install (202). */
export interface InstallResponse {
  sessionId: string;
}

export type Stage =
  | "helper detected"
  | "router found"
  | "ssh authenticated"
  | "bootstrap downloaded"
  | "packages installed"
  | "controller running"
  | "passwall verified"
  | "completed";

export type FailureCode =
  | "router_not_found"
  | "host_key_mismatch"
  | "auth_failed"
  | "bootstrap_failed"
  | "verification_failed"
  | "run_interrupted";

export interface ChecklistItem {
  id: "controller-package" | "controller-service" | "passwall-package" | "passwall-service" | "pending-review";
  label: string;
  status: "success" | "failure";
  details?: string;
}

export interface InstallEvent {
  stage: Stage;
  state: "success" | "failure" | "running";
  message: string;
  timestamp: string;
  copyableLogChunk?: string;
  checklistDelta?: ChecklistItem[];
  code?: FailureCode;
}

export interface InstallOutcome {
  sessionId: string;
  /** Every event of the run, once each, in order. */
  events: InstallEvent[];
  /** The failure event, or "completed". */
  last: InstallEvent;
  /** True when the run completed. */
  ok: boolean;
}

export interface FollowOptions {
  onEvent?: (event: InstallEvent) => void;
  signal?: AbortSignal;
  /** How often a stream that ends before the last event is opened again (3). */
  reconnects?: number;
}

export interface ConnectOptions {
  /** The helper's URL, http://127.0.0.1:38471 by default. */
  helper?: string;
  fetch?: typeof fetch;
  permissions?: Permissions;
  /** The page's location, to tell whether it is on this device (see pageIsLocal). */
  location?: { hostname: string };
}

export function isLastEvent(event: InstallEvent): boolean;
export function connect(options?: ConnectOptions): Promise<HelperClient>;

export class HelperClient {
  readonly helper: string;
  health: HealthResponse | null;
  token: string;
  refreshToken(): Promise<HealthResponse>;
  scan(): Promise<ScanResponse>;
  startInstall(request: InstallRequest): Promise<string>;
  install(request: InstallRequest, options?: FollowOptions): Promise<InstallOutcome>;
  /**
   * Follows a run's events to its last one, each once: a stream that ends
   * early is opened again after the last event's id (lastEventId).
   */
  follow(sessionId: string, options?: FollowOptions): Promise<InstallOutcome>;
}
