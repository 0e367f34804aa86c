// The SSH client edge: the helper's one dial (TCP connect, socket tuning,
// client settings, the host-key check, the password), shared by the probe and
// the install login so that both offer the same settings and therefore see
// (and pin) the same host key; the session owner; and the one judgement of a
// presented host key against a pin.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/host_key_pin.h"
#include "base/result.h"

struct ssh_session_struct;

namespace lumora {

struct sshSessionDeleter {
  void operator()(ssh_session_struct* session) const;  // disconnects and frees
};
using sshSessionPtr = std::unique_ptr<ssh_session_struct, sshSessionDeleter>;

// Why a dial failed.
enum class dialFailure {
  network,          // name, refused, unreachable, time-out, reset: a socket-level failure
  protocol,         // the peer accepted TCP but the SSH exchange failed or timed out
  hostKeyRejected,  // the host-key check refused the key; no password was sent
  authRejected,     // the key exchange finished but the password was refused
};

struct dialError {
  dialFailure kind;
  std::string message;
};

// Decides on a presented host key by its fingerprint ("SHA256:..."). Runs after
// the key exchange and before any password is sent; an error rejects the key.
using hostKeyCheck = std::function<Status(const std::string& fingerprint)>;

// A host-key check that stores the fingerprint in *out (when given) and accepts
// every key.
hostKeyCheck captureFingerprintCallback(std::string* out);

struct sshDialOutcome {
  sshSessionPtr session;            // set only when authenticated
  std::string observedFingerprint;  // set once a host key was seen
  std::string observedKeyType;      // its type ("ssh-rsa", "ssh-ed25519", ...)
  // False when the server let the client in without a password (the "none"
  // method): the password was neither sent nor checked.
  bool passwordChecked = true;
  std::optional<dialError> error;
};

// Dials port 22 of `target` (the text exactly as received, resolved as a host
// name or address literal) as "root" with the password: by the password method,
// or by keyboard-interactive (the password as the answer to its one question)
// where the server offers only that; the password is sent once, by one method.
// Uses the helper's client settings and host-key algorithm order, with the
// names of the pinned key's type (`pin`, when the address has one) moved to
// the front, as the pinned key is the one to see. A peer that leaves during
// the key exchange is tried once more with the same settings (a reset on the
// way); when it leaves again, once more without RSA host keys, for servers
// that list RSA without holding an RSA key, but only where nothing RSA may be
// pinned: a pin that is RSA, or of a type not known, is never judged by a key
// that a try without RSA showed (such a try gives the first try's failure
// instead, unless it showed the pinned key itself). The probe does the same,
// so the key probed is the key logged in to. `connectTimeout`
// bounds the TCP connection; the SSH exchange after it (key exchange, host-key
// check, password) is bounded to 8 seconds in all. `check` runs once the key
// exchange is done and before the password is sent; when it fails, the error is
// hostKeyRejected with its message. The password is never logged or kept.
//
// On success the caller owns an authenticated session in blocking mode whose
// blocking calls (SSH_OPTIONS_TIMEOUT) wait at most 30 seconds each; change
// that with ssh_options_set as needed. Its socket has TCP_NODELAY, TCP
// keepalive (idle 10 s, interval 5 s, 3 probes) and TCP_USER_TIMEOUT 30 s, so
// a router that dies mid-install ends the session's calls with an error. Free
// it only through sshSessionPtr: the deleter also closes the socket, which
// libssh does not.
//
// A target or password with NUL inside is never cut at the NUL: such a target
// is a name failure (network), and such a password fails as authRejected
// before any connection is made.
sshDialOutcome dialSSH(const std::string& target, const std::string& password,
                       std::chrono::milliseconds connectTimeout, const hostKeyCheck& check,
                       const hostKeyPin& pin = {});

// The same dial up to the host key, then closed: no authentication at all.
// Gives the fingerprint in observedFingerprint (when a key was seen) and the
// error of the steps before it; never a session.
sshDialOutcome probeHostKey(const std::string& target, std::chrono::milliseconds connectTimeout,
                            const hostKeyPin& pin = {});

// The host-key algorithms a dial offers first, for a pin of `pinnedKeyType`
// (empty: the helper's own order), optionally without the RSA names.
std::string hostKeyAlgorithmOrder(std::string_view pinnedKeyType, bool withoutRsa);

// The SSH address of a target: "target:22", or "[target]:22" when it has a colon.
std::string sshAddress(const std::string& target);

// ---- the host-key judgement ----------------------------------------------------

enum class hostKeyVerdict {
  fresh,     // nothing pinned: the first use
  trusted,   // the pinned key
  mismatch,  // another key than the pinned one
};

// Judges the presented key `presented` against `pin` (empty: nothing pinned).
hostKeyVerdict judgeHostKey(std::string_view pin, std::string_view presented);

// The verdict as the scan reports it: "new", "trusted" or "mismatch".
std::string_view hostKeyVerdictText(hostKeyVerdict verdict);

}  // namespace lumora
