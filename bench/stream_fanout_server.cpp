// The helper's HTTP server and session store, in process, with a stand-in
// installer that emits events at a steady rate: the server side of the
// 1,000-stream figure in bench/load_soak.py. Makes no SSH traffic; listens on
// loopback only.
//
//   stream_fanout_server --streams N --rate R --events K [--wait-seconds S]
//
// Prints "port=<port>" and "pid=<pid>" once it listens, then serves until it is
// stopped. Each POST /install starts a run that waits until its session has N
// open event streams (or S seconds have passed), then emits K log events at R
// per second, whose log chunks are "tick 0" to "tick K-1", and a last stage
// event "completed". GET /health, /events/ and the gates are the real ones;
// the state store is a real one in a temporary folder with an in-memory
// keyring; scans find nothing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api/helper_api.h"
#include "testing/components.h"

using namespace lumora;
using namespace std::chrono_literals;

namespace {

struct settings {
  size_t streams = 1000;
  double rate = 20;
  int events = 300;
  int waitSeconds = 120;
};

// Emits at a steady rate once enough streams follow the session.
struct steadyInstaller : remoteInstaller {
  explicit steadyInstaller(settings s) : s_(s) {}

  void RunInstall(std::shared_ptr<installSession> session, std::string, installRequest) override {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(s_.waitSeconds);
    while (session->subscriberCount() < s_.streams && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(10ms);
    }
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / s_.rate));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < s_.events; ++i) {
      std::this_thread::sleep_until(start + i * period);
      session->emitLog("packages installed", "tick " + std::to_string(i));
    }
    std::this_thread::sleep_until(start + s_.events * period);
    session->emitStage("completed", "success", "steady run finished");
  }

  settings s_;
};

bool parse(int argc, char** argv, settings& s) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--streams") {
      s.streams = std::strtoul(value, nullptr, 10);
    } else if (name == "--rate") {
      s.rate = std::strtod(value, nullptr);
    } else if (name == "--events") {
      s.events = std::atoi(value);
    } else if (name == "--wait-seconds") {
      s.waitSeconds = std::atoi(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && s.rate > 0 && s.events >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  settings s;
  if (!parse(argc, argv, s)) {
    std::fprintf(stderr, "usage: %s [--streams N] [--rate R] [--events K] [--wait-seconds S]\n",
                 argv[0]);
    return 2;
  }
  char dirTemplate[] = "/tmp/fanout-state-XXXXXX";
  if (!::mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dataDir = dirTemplate;
  auto state = testing::standInStateStore(dataDir + "/lumora-install-helper");
  if (!state) {
    std::fprintf(stderr, "state store: %s\n", state.error().message.c_str());
    return 1;
  }
  helperComponents c = testing::standInComponents(std::move(*state));
  c.installer = std::make_shared<steadyInstaller>(s);
  // Lives until the process is stopped: connection threads refer to it.
  auto* server = new helperApi("127.0.0.1:0", {"http://localhost:3000"}, c);
  auto port = server->serveInBackground();
  std::error_code ec;
  std::filesystem::remove_all(dataDir,
                              ec);  // nothing is written there: no pins or profiles are saved
  if (!port) {
    std::fprintf(stderr, "cannot listen: %s\n", port.error().message.c_str());
    return 1;
  }
  std::printf("port=%u\npid=%d\n", *port, static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1h);
}
