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

export class HelperError extends Error {
  constructor(kind: HelperErrorKind, message: string,
    options?: { status?: number; text?: string; permission?: "" | PermissionState; cause?: unknown });
  name: "HelperError";
  kind: HelperErrorKind;
  /** The helper's HTTP status; 0 when there was no reply. */
  status: number;
  /** The helper's plain-text refusal, without its line feed. */
  text: string;
  /** "denied" or "prompt" for kind "permission-denied". */
  permission: "" | PermissionState;
}

export type LoopbackAccess = PermissionState | "unsupported";
export function loopbackAccess(permissions?: Permissions): Promise<LoopbackAccess>;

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

export type InstallRequest =
  | { targetIp: string; password: string; saveProfile?: boolean }
  | { targetIp: string; credentialProfileId: string };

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
  | "verification_failed";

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
  follow(sessionId: string, options?: FollowOptions): Promise<InstallOutcome>;
}
