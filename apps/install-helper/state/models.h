// Records shared across the helper and their JSON forms.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_key_pin.h"
#include "base/result.h"

namespace lumora {

// A wall-clock instant at nanosecond resolution, always UTC.
using instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC, fraction only when non-zero (trailing zeros dropped), "Z".
std::string formatInstant(instant t);
// RFC 3339 with any offset; the result is converted to UTC.
Result<instant> parseInstant(std::string_view text);
// Event timestamps: UTC, whole seconds, "Z" (e.g. 2026-05-01T08:30:00Z).
std::string formatEventTimestamp(std::chrono::system_clock::time_point t);

// The body of POST /install.
struct installRequest {
  std::string targetIp;
  std::string credentialProfileId;
  std::string password;
  bool saveProfile = false;
};

// One row of the post-install checklist.
struct checklistItem {
  std::string id;
  std::string label;
  std::string status;
  std::string details;  // left out of the JSON when empty
};

// One progress event of an install run.
struct installEvent {
  std::string stage;
  std::string state;
  std::string message;
  std::string timestamp;
  std::string copyableLogChunk;               // left out when empty
  std::vector<checklistItem> checklistDelta;  // left out when empty
  std::string code;                           // left out when empty
};

// Compact one-line JSON of an event.
std::string toJSON(const installEvent& event);

// The reply of POST /install.
struct installResponse {
  std::string sessionId;
};
std::string toJSON(const installResponse& response);

// A saved SSH login without its password.
struct credentialProfile {
  std::string id;
  std::string label;
  std::string username;
  std::optional<instant> lastUsedAt;  // JSON null when absent
};

// One pinned host key.
struct trustedHostRecord {
  std::string fingerprint;
  instant trustedAt{};
  std::optional<instant> lastSeenAt;  // omitted from the JSON when absent
  // The key's type as SSH names it ("ssh-rsa", "ssh-ed25519",
  // "ecdsa-sha2-nistp256"); empty for a pin kept before types were, and then
  // omitted from the JSON.
  std::string keyType;
};

// One candidate router address with its probe result.
struct scanCandidate {
  std::string ip;
  std::string source;  // "known_ip" or "default_gateway"
  bool sshReachable = false;
  std::string fingerprintState;    // "new", "trusted", "mismatch", "unknown"
  std::string hostKeyFingerprint;  // omitted when empty
  bool recommended = false;
};

// The reply of POST /scan.
struct scanResponse {
  std::string recommendedTargetIp;  // omitted when empty
  std::vector<scanCandidate> candidates;
};
std::string toJSON(const scanResponse& response);

// The status document that the router's render script writes.
struct remoteVerification {
  std::string controllerVersion;
  std::vector<std::pair<std::string, std::string>> packageVersions;  // as written
  std::string controllerState;
  std::string passwallState;
  std::string dnsmasqState;
};

// The reply of GET /health.
struct healthResponse {
  std::string sessionToken;
  std::vector<credentialProfile> savedCredentialProfiles;
};
std::string toJSON(const healthResponse& response);

namespace json {
class writer;
}
// Writes a profile object (id, label, username, lastUsedAt) into `w`.
void writeProfile(json::writer& w, const credentialProfile& profile);

}  // namespace lumora
