#include "install.h"

#include "sessions.h"
#include "storage.h"

namespace lumora {

void lineSplitter::feed(std::string_view) {}
void lineSplitter::finish() {}
void lineSplitter::deliver() {}

std::string shellQuote(std::string_view value) { return std::string(value); }
std::string statusFromNonEmpty(std::string_view) { return "failure"; }
std::string statusFromExpected(std::string_view, std::string_view) { return "failure"; }
std::string nonEmptyOr(std::string_view, std::string_view fallback) { return std::string(fallback); }

Result<remoteVerification> decodeRemoteVerification(std::string_view) {
  return fail("verification: not built yet");
}

std::string downloadCommand(std::string_view) { return {}; }

void helperInstaller::RunInstall(std::shared_ptr<installSession>, std::string, installRequest) {}

Result<sshSessionPtr> helperInstaller::connect(const std::string&, const std::string&) {
  return fail("ssh: not built yet");
}

Result<loginResult> helperInstaller::connectWithProfiles(const std::string&, const installRequest&) {
  return fail("authentication failed");
}

commandOutput helperInstaller::runRemoteCommandStreaming(ssh_session_struct*, const std::string&,
                                                         installSession&, const std::string&) {
  return {{}, {}, Error{"ssh: not built yet"}};
}

Result<remoteVerification> helperInstaller::verifyRemoteState(ssh_session_struct*, installSession&) {
  return fail("verification: not built yet");
}

}  // namespace lumora
