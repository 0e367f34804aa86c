// The helper: configuration from the environment, the state lock, the state
// store and the components, then the service until its listener fails.
#include <malloc.h>
#include <systemd/sd-daemon.h>

#include <csignal>
#include <cstdio>

#include "api/helper_api.h"
#include "base/journal.h"
#include "http/http_server.h"
#include "state/config.h"
#include "state/keyring.h"
#include "state/trust_control.h"

namespace {

constexpr const char* kStartFailure = "failed to start install helper: ";

using namespace lumora;

Result<std::unique_ptr<helperApi>> newHelperServer() {
  auto dataDir = defaultDataDir();
  if (!dataDir) return std::unexpected(dataDir.error());
  auto state = newHelperStateStore(*dataDir, std::make_shared<keyringSecretStore>());
  if (!state) return std::unexpected(state.error());

  helperComponents c;
  c.state = std::move(*state);
  c.sessions = std::make_shared<installSessionStore>();
  c.sessionTokens = std::make_shared<sessionTokenStore>();
  c.resolver = std::make_shared<systemGatewayResolver>();
  c.fingerprinter = std::make_shared<sshHostFingerprinter>(
      [state = c.state](const std::string& ip) { return state->pinnedKey(ip); });
  c.installer = std::make_shared<helperInstaller>(*c.state, *c.fingerprinter);
  return std::make_unique<helperApi>(
      readEnv("LUMORA_INSTALL_HELPER_ADDR", kDefaultListenAddr),
      parseAllowedOrigins(readEnv("LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS", kDefaultAllowedOrigins)),
      std::move(c));
}

}  // namespace

// The helper takes no arguments: configuration comes from the environment.
int main() {
  // One heap for every thread: what one event loop frees the other reuses,
  // rather than each loop's thread keeping a heap of its own.
  ::mallopt(M_ARENA_MAX, 1);
  // A client that hangs up while we write must not end the helper.
  std::signal(SIGPIPE, SIG_IGN);
  // Each connection and stream holds a descriptor: take all the system allows.
  raiseDescriptorLimit();
  // The state lock comes before the state file is read: a trust reset made
  // while no helper ran is then never overwritten. A helper that cannot have
  // it at once leaves the state to the one that has it.
  auto trust = trustControl::begin(readEnv("LUMORA_INSTALL_HELPER_ADDR", kDefaultListenAddr));
  if (!trust) {
    std::fprintf(stderr, "failed to start install helper: %s\n", trust.error().message.c_str());
    return 1;
  }
  // GLib cannot start a thread without ending the process: its threads start
  // now, where a failure is this line, not later in the middle of a run.
  if (auto threads = lumora::startKeyringThreads(kStartFailure); !threads) {
    std::fprintf(stderr, "%s%s\n", kStartFailure, threads.error().message.c_str());
    return 1;
  }
  // Origins that can never match are logged; they are not a reason to stop.
  for (const std::string& warning :
       originListWarnings(readEnv("LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS", kDefaultAllowedOrigins)))
    journal::send(journal::priority::warning, warning);
  auto server = newHelperServer();
  if (!server) {
    std::fprintf(stderr, "failed to start install helper: %s\n", server.error().message.c_str());
    return 1;
  }
  const std::set<std::string> origins =
      parseAllowedOrigins(readEnv("LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS", kDefaultAllowedOrigins));
  trust->serve((*server)->components().state,
               {readEnv("LUMORA_INSTALL_HELPER_ADDR", kDefaultListenAddr),
                std::vector<std::string>(origins.begin(), origins.end()),
                {}});
  // Under a unit of Type=notify the service manager waits for this: `systemctl
  // --user start` returns once the helper answers. Outside one it does nothing.
  const std::string& addr = (*server)->listenAddr();
  auto stopped = (*server)->serve(
      [&addr] { ::sd_notifyf(0, "READY=1\nSTATUS=listening on http://%s", addr.c_str()); });
  std::fprintf(stderr, "install helper stopped: %s\n",
               stopped ? "listener closed" : stopped.error().message.c_str());
  return 1;
}
