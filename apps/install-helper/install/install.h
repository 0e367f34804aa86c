// Installing on the router: the login attempts with pinned host keys and saved
// profiles, the install workflow with its stage events, and the post-install
// verification. The SSH dial is in ssh.h, one remote command in
// remote_command.h; the run reaches both through two seams (routerDialer and
// remoteShell) so that it can be driven without a router.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/discovery.h"
#include "ssh/remote_command.h"
#include "ssh/ssh.h"
#include "state/models.h"

namespace lumora {

class helperStateStore;
class installSession;

// The stage names, states and failure codes of the run's events.
namespace installStage {
inline constexpr std::string_view helperDetected = "helper detected";
inline constexpr std::string_view routerFound = "router found";
inline constexpr std::string_view sshAuthenticated = "ssh authenticated";
inline constexpr std::string_view bootstrapDownloaded = "bootstrap downloaded";
inline constexpr std::string_view packagesInstalled = "packages installed";
inline constexpr std::string_view controllerRunning = "controller running";
inline constexpr std::string_view passwallVerified = "passwall verified";
inline constexpr std::string_view completed = "completed";
}  // namespace installStage

// Every stage, in the order of a run.
inline constexpr std::array<std::string_view, 8> kStages = {
    installStage::helperDetected,    installStage::routerFound,
    installStage::sshAuthenticated,  installStage::bootstrapDownloaded,
    installStage::packagesInstalled, installStage::controllerRunning,
    installStage::passwallVerified,  installStage::completed};

// A stage event's state, and a checklist row's status.
namespace stepState {
inline constexpr std::string_view success = "success";
inline constexpr std::string_view failure = "failure";
}  // namespace stepState

namespace failureCode {
inline constexpr std::string_view routerNotFound = "router_not_found";
inline constexpr std::string_view hostKeyMismatch = "host_key_mismatch";
inline constexpr std::string_view authFailed = "auth_failed";
inline constexpr std::string_view bootstrapFailed = "bootstrap_failed";
inline constexpr std::string_view verificationFailed = "verification_failed";
// The run ended without a step's own outcome (it could not go on).
inline constexpr std::string_view runInterrupted = "run_interrupted";
}  // namespace failureCode

// Every failure code a run's last event may carry.
inline constexpr std::array<std::string_view, 6> kFailureCodes = {
    failureCode::routerNotFound,  failureCode::hostKeyMismatch,    failureCode::authFailed,
    failureCode::bootstrapFailed, failureCode::verificationFailed, failureCode::runInterrupted};

// The log line under "ssh authenticated" when the router let the helper in
// without asking for a password: the password was not checked, and no profile
// was saved.
inline constexpr std::string_view kNoPasswordAskedLog =
    "Роутер не запросил пароль: пароль не проверен, профиль не сохранён.";

// A service state that counts as up.
inline constexpr std::string_view kServiceRunning = "running";

// Starts install runs; the HTTP service holds one.
class remoteInstaller {
 public:
  virtual ~remoteInstaller() = default;
  // Runs one install to its last event. Never throws; events are its output.
  virtual void RunInstall(std::shared_ptr<installSession> session, std::string origin,
                          installRequest request) = 0;
};

// Runs one install on `installer` and makes sure its session ends with a
// final event ("completed" or a failure): a run cut short by an exception (a
// thread or memory that ran out) before its own last event gets a failure
// with the code run_interrupted under the stage it reached. Never throws.
void runToTheEnd(remoteInstaller& installer, const std::shared_ptr<installSession>& session,
                 std::string origin, installRequest request);

struct authAttempt {
  std::optional<credentialProfile> profile;  // none for a typed password
  std::string password;
  std::string source;  // "manual" or "profile"
};

struct loginResult {
  std::unique_ptr<remoteShell> connection;
  std::optional<credentialProfile> usedProfile;
  // False when the router let the helper in without asking for the password.
  bool passwordChecked = true;
};

// The error of a login that met another key than the one pinned (or, with no
// pin, than the one the probe showed).
inline constexpr std::string_view kHostKeyMismatchError = "host key mismatch";

// A logged-in router: the shell, and whether the password was checked (false
// when the server let the client in without one).
struct routerLogin {
  std::unique_ptr<remoteShell> shell;
  bool passwordChecked = true;
};

// The seam in front of "dial and log in": one login attempt as "root" with a
// password, offered only once `check` has accepted the host key. `pin` is the
// target's pin (without one, the probe's key), whose key type is asked for
// first.
class routerDialer {
 public:
  virtual ~routerDialer() = default;
  // The error's text is the dial's (dialSSH): the check's error when it
  // refused the key.
  virtual Result<routerLogin> Dial(const std::string& target, const std::string& password,
                                   const hostKeyCheck& check, const hostKeyPin& pin) = 0;
};

// dialSSH with 6 seconds for the TCP connection, giving an sshShell.
class sshDialer : public routerDialer {
 public:
  Result<routerLogin> Dial(const std::string& target, const std::string& password,
                           const hostKeyCheck& check, const hostKeyPin& pin) override;
};

// The process's one sshDialer (it has no state).
routerDialer& systemDialer();

std::string statusFromNonEmpty(std::string_view value);
std::string statusFromExpected(std::string_view value, std::string_view expected);
std::string nonEmptyOr(std::string_view value, std::string_view fallback);

// Reads the router's status document from the read-back's output: the last
// JSON document in it (lines a login shell prints before it are skipped).
Result<remoteVerification> decodeRemoteVerification(std::string_view output);

// The remote commands of an install.
std::string downloadCommand(std::string_view origin);
inline constexpr std::string_view kBootstrapCommand = "sh /tmp/lumora-ax3000t-bootstrap.sh";
inline constexpr std::string_view kVerifyCommand =
    "sh /usr/libexec/lumora-controller/render-config.sh /tmp/lumora-install-helper-status.json"
    " && cat /tmp/lumora-install-helper-status.json";

class helperInstaller : public remoteInstaller {
 public:
  helperInstaller(helperStateStore& state, hostFingerprinter& fingerprinter,
                  routerDialer& dialer = systemDialer())
      : state_(state), fingerprinter_(fingerprinter), dialer_(dialer) {}

  void RunInstall(std::shared_ptr<installSession> session, std::string origin,
                  installRequest request) override;

  // One login attempt with the pin check and the first-use pin. When the
  // target has no pin and `firstUseKey` is given, only that key is accepted:
  // the password goes to no other host than the one the probe showed.
  Result<std::unique_ptr<remoteShell>> logIn(const std::string& targetIP,
                                             const std::string& password,
                                             const std::string& firstUseKey = {});
  // Tries the credentials the request selects; "authentication failed" otherwise,
  // or kHostKeyMismatchError as soon as a host presents another key than the
  // target's pin (then nothing more is tried). A typed password goes to the
  // target under the pin rules. A saved profile's password goes only to a
  // host that presents the key pinned for the profile's own address (at that
  // address or another one), as the pins are when the key is shown, just
  // before the password would go; with no pin there it is not offered. Other
  // profiles are skipped without a connection. `firstUseKey` is the key the
  // probe saw, when there was a probe.
  Result<loginResult> connectWithProfiles(const std::string& targetIP,
                                          const installRequest& request,
                                          const std::string& firstUseKey = {});
  // Runs one command; every output line goes to emitLog under `stage`.
  commandOutput runRemoteCommandStreaming(remoteShell& connection, std::string_view stage,
                                          installSession& session, const std::string& command);
  Result<remoteVerification> verifyRemoteState(remoteShell& connection, installSession& session);

 private:
  // connect, and when `savedProfileId` is set, only to a host presenting the
  // key that profile's password may go to (savedPasswordKey), as the pins are
  // when the key is shown.
  Result<routerLogin> loginRequiringKey(const std::string& targetIP, const std::string& password,
                                        const std::string& firstUseKey,
                                        const std::string& savedProfileId);
  void runRemoteSteps(remoteShell& connection, installSession& session, const std::string& origin);
  void keepLoginState(installSession& session, const std::string& target,
                      const installRequest& request, const loginResult& login,
                      const probeResult& probe, bool firstUse);
  // Whether the saved profile `profileId` may be offered at all: none when it
  // may not, else the key the host must present (the one pinned for the
  // profile's own address).
  std::optional<std::string> savedPasswordKey(const std::string& profileId,
                                              const std::string& presentedKey);

  helperStateStore& state_;
  hostFingerprinter& fingerprinter_;
  routerDialer& dialer_;
};

}  // namespace lumora
