#include <csignal>
#include <cstdio>

#include "http_server.h"
#include "keyring.h"
#include "server.h"
#include "trust_control.h"

namespace {
constexpr const char* kStartFailure = "failed to start install helper: ";
}  // namespace

// The helper takes no arguments: configuration comes from the environment.
int main() {
  // A client that hangs up while we write must not end the helper.
  std::signal(SIGPIPE, SIG_IGN);
  // Each connection and stream holds a descriptor: take all the system allows.
  lumora::raiseDescriptorLimit();
  // The state lock comes before the state file is read: a trust reset made
  // while no helper ran is then never overwritten. A helper that cannot have
  // it at once leaves the state to the one that has it.
  auto trust = lumora::trustControl::begin(
      lumora::readEnv("LUMORA_INSTALL_HELPER_ADDR", lumora::kDefaultListenAddr));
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
  auto server = lumora::newHelperServer();
  if (!server) {
    std::fprintf(stderr, "failed to start install helper: %s\n", server.error().message.c_str());
    return 1;
  }
  trust->serve((*server)->components().state);
  auto stopped = (*server)->serve();
  std::fprintf(stderr, "install helper stopped: %s\n",
               stopped ? "listener closed" : stopped.error().message.c_str());
  return 1;
}
