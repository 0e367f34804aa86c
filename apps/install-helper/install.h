// Installing on the router: the SSH login with pinned host keys and credential
// attempts, remote commands with streamed output, the install workflow and the
// post-install verification.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery.h"
#include "models.h"

namespace lumora {

class helperStateStore;
class installSession;

// Starts install runs; the HTTP service holds one.
class remoteInstaller {
 public:
  virtual ~remoteInstaller() = default;
  // Runs one install to its last event. Never throws; events are its output.
  virtual void RunInstall(std::shared_ptr<installSession> session, std::string origin,
                          installRequest request) = 0;
};

struct authAttempt {
  std::optional<credentialProfile> profile;  // none for a typed password
  std::string password;
  std::string source;  // "manual" or "profile"
};

struct loginResult {
  sshSessionPtr connection;
  std::optional<credentialProfile> usedProfile;
};

struct commandOutput {
  std::string stdoutText;
  std::string stderrText;
  std::optional<Error> error;  // set when the command failed, however
};

// Splits a byte stream into lines: LF ends a line, one CR before it is
// dropped, a last line without LF is kept (one trailing CR dropped), empty
// lines count. A line longer than the limit is cut at the limit; the rest of
// that line is skipped up to its LF, and reading goes on.
class lineSplitter {
 public:
  static constexpr size_t maxLine = 1 << 20;
  explicit lineSplitter(std::function<void(std::string_view line)> onLine)
      : onLine_(std::move(onLine)) {}
  void feed(std::string_view data);
  void finish();

 private:
  void deliver();
  std::function<void(std::string_view)> onLine_;
  std::string partial_;
  bool skipping_ = false;
};

// One shell word that stands for `value`.
std::string shellQuote(std::string_view value);
std::string statusFromNonEmpty(std::string_view value);
std::string statusFromExpected(std::string_view value, std::string_view expected);
std::string nonEmptyOr(std::string_view value, std::string_view fallback);

// Reads the router's status document (the whole text must be one JSON value).
Result<remoteVerification> decodeRemoteVerification(std::string_view text);

// The remote commands of an install.
std::string downloadCommand(std::string_view origin);
inline constexpr std::string_view kBootstrapCommand = "sh /tmp/lumora-ax3000t-bootstrap.sh";
inline constexpr std::string_view kVerifyCommand =
    "sh /usr/libexec/lumora-controller/render-config.sh /tmp/lumora-install-helper-status.json"
    " && cat /tmp/lumora-install-helper-status.json";

class helperInstaller : public remoteInstaller {
 public:
  helperInstaller(helperStateStore& state, hostFingerprinter& fingerprinter)
      : state_(state), fingerprinter_(fingerprinter) {}

  void RunInstall(std::shared_ptr<installSession> session, std::string origin,
                  installRequest request) override;

  // One login attempt with the pin check and the first-use pin. When the
  // target has no pin and `firstUseKey` is given, only that key is accepted:
  // the password goes to no other host than the one the probe showed.
  Result<sshSessionPtr> connect(const std::string& targetIP, const std::string& password,
                                const std::string& firstUseKey = {});
  // Tries the credentials the request selects; "authentication failed" otherwise.
  // A typed password goes to the target under the pin rules. A saved profile's
  // password goes only to the router it was saved for: the profile's own
  // address, or a host that presents exactly the key pinned for that address.
  // Other profiles are skipped without a connection. `firstUseKey` is the key
  // the probe saw, when there was a probe.
  Result<loginResult> connectWithProfiles(const std::string& targetIP,
                                          const installRequest& request,
                                          const std::string& firstUseKey = {});
  // Runs one command on its own channel; every output line goes to emitLog.
  commandOutput runRemoteCommandStreaming(ssh_session_struct* connection, const std::string& stage,
                                          installSession& session, const std::string& command);
  Result<remoteVerification> verifyRemoteState(ssh_session_struct* connection,
                                               installSession& session);

 private:
  // connect, and when `requiredKey` is set, only to a host presenting that key.
  Result<sshSessionPtr> login(const std::string& targetIP, const std::string& password,
                              const std::string& firstUseKey, const std::string& requiredKey);
  // Whether the saved profile `profileId` may be offered to `targetIP`: none
  // when it may not, else the key the host must present (empty: only the pin
  // rules apply).
  std::optional<std::string> savedPasswordKey(const std::string& profileId, const std::string& targetIP,
                                              const std::string& presentedKey);

  helperStateStore& state_;
  hostFingerprinter& fingerprinter_;
};

}  // namespace lumora
