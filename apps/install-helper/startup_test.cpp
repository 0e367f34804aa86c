// The built program as a user starts it: configuration from the environment,
// the listening line, and the failure lines with their exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/helper_api.h"
#include "base/fd.h"
#include "install/sessions.h"
#include "state/trust_control.h"
#include "testing/components.h"
#include "testing/http_client.h"
#include "testing/scratch_files.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct runResult {
  std::optional<int> exitStatus;  // none when still running at the deadline (then killed)
  std::string out, err;
};

// Runs the helper with exactly `env`, until it exits, `until(stdout)` holds, or
// the time-out passes; then `whileRunning` runs, and the helper is killed by its
// pid.
runResult runHelper(const std::map<std::string, std::string>& env,
                    const std::function<bool(const std::string&)>& until = nullptr,
                    std::chrono::milliseconds timeout = 10s,
                    const std::function<void()>& whileRunning = nullptr,
                    std::vector<std::string> command = {}) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The helper itself, or `command` with the helper's path as its last word.
  command.push_back(HELPER_BINARY);
  if (command.size() == 1) command.push_back("--ignored-argument");
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);

  runResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && !(until && until(result.out))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0},
                     {errOpen ? errPipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  if (outOpen || errOpen) {
    if (whileRunning) whileRunning();
    kill(pid, SIGKILL);  // still running: stopped by `until` or the time-out
    waitpid(pid, &status, 0);
  } else if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return result;
}

unsigned short freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A datagram socket of the test's own in place of the service manager's
// notification socket (what NOTIFY_SOCKET names under a unit of Type=notify).
class notifySocket {
 public:
  explicit notifySocket(const fs::path& path) : path_(path.string()) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  const std::string& path() const { return path_; }
  // The next message, or none within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  uniqueFd fd_;
};

bool loopbackPortAccepts(unsigned short port) {
  uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

class StartupTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> baseEnv(const std::string& addr) {
    return {{"XDG_CONFIG_HOME", dir_.string()}, {"LUMORA_INSTALL_HELPER_ADDR", addr}};
  }
  testing::tempDir scratch_{"startup-test"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(StartupTest, StartUpFailuresPrintOneLineAndExitOne) {
  struct failureCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const failureCase cases[] = {
      {"relative XDG_CONFIG_HOME",
       {{"XDG_CONFIG_HOME", "rel/dir"}, {"HOME", dir_.string()}},
       "failed to start install helper: path in $XDG_CONFIG_HOME is relative\n"},
      {"neither variable",
       {{"XDG_CONFIG_HOME", ""}},
       "failed to start install helper: neither $XDG_CONFIG_HOME nor $HOME are defined\n"},
  };
  for (const auto& c : cases) {
    auto r = runHelper(c.env);
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
}

TEST_F(StartupTest, MalformedStateFileStopsStartUpAndIsLeftUntouched) {
  fs::create_directories(dir_ / "lumora-install-helper");
  const fs::path file = dir_ / "lumora-install-helper" / "helper-state.json";
  std::ofstream(file) << "{\"credentialProfiles\": [";
  auto r = runHelper(baseEnv("127.0.0.1:0"));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "failed to start install helper: the state file " + file.string() +
                       " cannot be read: incomplete JSON. To start with no pinned keys and no "
                       "saved profiles, run: mv '" +
                       file.string() + "' '" + file.string() +
                       ".broken' (their keyring items stay).\n");
  EXPECT_EQ(r.out, "");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"credentialProfiles\": [");
}

// State files that are not files the helper wrote: a FIFO (whose open would
// wait for a writer for ever), a device that never ends, a file far larger
// than any state. The helper and the trust command refuse each at once with
// one line that names the file, and leave it as it is.
TEST_F(StartupTest, RefusesStateFilesThatAreNotFilesOrFarTooLarge) {
  const fs::path dataDir = dir_ / "lumora-install-helper";
  const fs::path file = dataDir / "helper-state.json";
  struct oddFile {
    const char* name;
    std::function<void()> make;
    std::string why;
  };
  const oddFile cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, " is not a regular file. "},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); },
       " is not a regular file. "},
      {"17 MiB",
       [&] {
         std::ofstream(file) << "{}";
         fs::resize_file(file, 17u << 20);
       },
       " is larger than 16 MiB. "},
  };
  for (const oddFile& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir);
    fs::create_directories(dataDir);
    c.make();
    auto r = runHelper(baseEnv("127.0.0.1:0"), nullptr, 5s);
    EXPECT_EQ(r.exitStatus, 1);
    const std::string line =
        "failed to start install helper: the state file " + file.string() + c.why;
    EXPECT_TRUE(r.err.starts_with(line)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    for (const char* command : {"list", "forget-host 10.0.0.1"}) {
      const std::string cmd = "timeout -s KILL 5 env -i XDG_CONFIG_HOME='" + dir_.string() +
                              "' " TRUST_BINARY " " + command + " 2>&1";
      FILE* p = ::popen(cmd.c_str(), "r");
      std::string out;
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      const int status = ::pclose(p);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command << ": " << status;
      EXPECT_NE(out.find("the state file " + file.string() + c.why), std::string::npos)
          << command << ": " << out;
    }
    EXPECT_TRUE(fs::is_symlink(file) || fs::is_fifo(file) || fs::file_size(file) == 17u << 20);
  }
}

// A user with no thread to spare: the threads GLib needs cannot start, and
// start-up says so in its one line instead of GLib ending the helper later.
TEST_F(StartupTest, NoThreadsForTheKeyringIsAStartUpError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string uid = std::to_string(60000 + ::getpid() % 5000);
  ASSERT_EQ(::chown(dir_.c_str(), std::stoi(uid), std::stoi(uid)), 0);
  const std::string cmd =
      "timeout -s KILL 5 prlimit --nproc=1 -- setpriv --reuid=" + uid + " --regid=" + uid +
      // A leak check at exit needs a thread of its own.
      " --clear-groups env -i ASAN_OPTIONS=detect_leaks=0 XDG_CONFIG_HOME='" + dir_.string() +
      "' LUMORA_INSTALL_HELPER_ADDR=127.0.0.1:0 " + HELPER_BINARY " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(out,
            "failed to start install helper: the keyring's threads cannot be started: "
            "Resource temporarily unavailable\n");
}

TEST_F(StartupTest, CreatesThePrivateDataDirectoryFromHome) {
  auto r = runHelper({{"HOME", dir_.string()}, {"LUMORA_INSTALL_HELPER_ADDR", "127.0.0.1:0"}},
                     [](const std::string& out) { return out.find('\n') != std::string::npos; });
  EXPECT_EQ(r.out, "Lumora install helper listening on http://127.0.0.1:0\n");
  const auto perms = fs::status(dir_ / ".config" / "lumora-install-helper").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(dir_ / ".config" / "lumora-install-helper" / "helper-state.json"));
}

TEST_F(StartupTest, AddressInUsePrintsOnlyTheStopLine) {
  // Hold a port with a first helper, then start a second on it.
  auto first = std::make_unique<helperApi>("127.0.0.1:0", std::set<std::string>{},
                                           testing::standInComponents());
  auto port = first->serveInBackground();
  ASSERT_TRUE(port.has_value());
  const std::string addr = "127.0.0.1:" + std::to_string(*port);
  auto r = runHelper(baseEnv(addr));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "") << "the listening line before a failed listen";
  EXPECT_TRUE(r.err.starts_with("install helper stopped: ")) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

// The service manager learns the helper is ready once its port accepts, so
// that `systemctl --user start` returns when the panel can reach it; a helper
// that cannot listen never says so.
TEST_F(StartupTest, SaysItIsReadyOnlyOnceItsPortAccepts) {
  notifySocket notify(dir_ / "notify");
  const unsigned short port = freeLoopbackPort();
  auto env = baseEnv("127.0.0.1:" + std::to_string(port));
  env["NOTIFY_SOCKET"] = notify.path();
  std::optional<std::string> message;
  bool accepted = false;
  runHelper(
      env, [](const std::string&) { return true; }, 10s,
      [&] {
        message = notify.next(10s);
        accepted = loopbackPortAccepts(port);
      });
  ASSERT_TRUE(message.has_value()) << "no notification";
  EXPECT_EQ(*message, "READY=1\nSTATUS=listening on http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(accepted) << "READY=1 came before the port accepted";
}

TEST_F(StartupTest, AHelperThatCannotListenNeverSaysItIsReady) {
  auto first = std::make_unique<helperApi>("127.0.0.1:0", std::set<std::string>{},
                                           testing::standInComponents());
  auto port = first->serveInBackground();
  ASSERT_TRUE(port.has_value());
  notifySocket notify(dir_ / "notify");
  auto env = baseEnv("127.0.0.1:" + std::to_string(*port));
  env["NOTIFY_SOCKET"] = notify.path();
  auto r = runHelper(env);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(notify.next(0ms), std::nullopt);
}

// A port that is no port is a malformed address: the stop line alone, exit
// status 1; never a listener on some other port.
TEST_F(StartupTest, MalformedPortsStopTheHelper) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:99999", "invalid port"},
      {":65536", "invalid port"},
      {"127.0.0.1:", "missing port number"},
      {"127.0.0.1:0000070000", "invalid port"},
  };
  for (const auto& [addr, why] : cases) {
    auto r = runHelper(baseEnv(addr), nullptr, 5s);
    EXPECT_EQ(r.exitStatus, 1) << addr;
    EXPECT_EQ(r.out, "") << addr;
    EXPECT_EQ(r.err, std::string("install helper stopped: listen tcp: address ") + addr + ": " +
                         why + "\n")
        << addr;
  }
}

// A second helper on the same state (a terminal beside the service, or the
// autostart entry beside the unit) says at once which helper has it, before
// any listening line, and leaves the first one serving.
TEST_F(StartupTest, ASecondHelperOnTheSameStateStopsAndNamesTheFirst) {
  const unsigned short port = freeLoopbackPort();
  const std::string firstAddr = "127.0.0.1:" + std::to_string(port);
  const auto listening = [](const std::string& out) { return out.find('\n') != std::string::npos; };
  runResult second;
  auto first = runHelper(baseEnv(firstAddr), listening, 10s, [&] {
    second = runHelper(baseEnv("127.0.0.1:0"), nullptr, 30s);
    EXPECT_EQ(
        testing::request(port, "GET", "/health", {{"Origin", "http://localhost:3000"}}).status, 200)
        << "the first helper stopped serving";
  });
  ASSERT_EQ(first.out, "Lumora install helper listening on http://" + firstAddr + "\n");
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(second.err.starts_with("failed to start install helper: the state in "))
      << second.err;
  EXPECT_NE(second.err.find("(pid "), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("http://" + firstAddr + ")"), std::string::npos) << second.err;
  EXPECT_EQ(std::count(second.err.begin(), second.err.end(), '\n'), 1) << second.err;
}

// Clients of the control socket that stay silent or trickle a byte at a time
// are cut off at their deadline, and another client is answered meanwhile.
TEST_F(StartupTest, NoControlClientHoldsTheSocketOrDelaysAnother) {
  const fs::path runtime = dir_ / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  auto env = baseEnv("127.0.0.1:0");
  env["XDG_RUNTIME_DIR"] = runtime.string();
  const std::string socketPath =
      trustSocketPath((dir_ / "lumora-install-helper").string(), runtime.c_str());
  const auto bound = 3 * kControlClientDeadline;  // generous: a busy machine is slow
  auto connectTo = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPath.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  const auto listening = [](const std::string& out) { return out.find('\n') != std::string::npos; };
  auto r = runHelper(env, listening, 10s, [&] {
    const int silent = connectTo();
    const auto tricklerStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration trickledFor{};
    std::thread trickler([&] {
      const int fd = connectTo();
      while (std::chrono::steady_clock::now() - tricklerStart < 30s &&
             ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
        std::this_thread::sleep_for(200ms);
      }
      trickledFor = std::chrono::steady_clock::now() - tricklerStart;
      ::close(fd);
    });
    std::this_thread::sleep_for(300ms);  // both are in before the next client
    const auto asked = std::chrono::steady_clock::now();
    auto reply = askRunningHelper(socketPath, R"({"op":"forget-host","address":"10.9.9.9"})");
    const auto answeredIn = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_NE(reply->reply.find("no host key is pinned"), std::string::npos) << reply->reply;
    EXPECT_LT(answeredIn, bound) << "another client delayed the answer";
    timeval tv{static_cast<time_t>(std::chrono::seconds(bound.count() / 1000).count()), 0};
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0) << "a silent client still holds its connection";
    ::close(silent);
    trickler.join();
    EXPECT_LT(trickledFor, bound) << "a trickling client held its connection";
  });
  EXPECT_EQ(r.out.substr(0, 38), "Lumora install helper listening on htt");
}

// ":PORT" listens on every interface also where loopback is the only one up
// (a network namespace of the test's own).
TEST_F(StartupTest, EveryInterfaceListensWithOnlyLoopbackUp) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  auto r = runHelper(
      baseEnv(":38471"), [](const std::string&) { return false; }, 1500ms, nullptr,
      {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\""});
  if (r.exitStatus && r.out.empty()) GTEST_SKIP() << "no network namespace here: " << r.err;
  EXPECT_EQ(r.out, "Lumora install helper listening on http://:38471\n");
  EXPECT_FALSE(r.exitStatus.has_value()) << r.err;
  EXPECT_EQ(r.err, "");
}

// The first listening socket of this process opened after `before`.
int newListener(const std::set<int>& before) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (!before.contains(fd) &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

// When accepting fails for good, serve returns that failure's own text.
TEST_F(StartupTest, ListenerFailureCarriesTheRealError) {
  std::set<int> before;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    before.insert(std::stoi(entry.path().filename().string()));
  helperApi server("127.0.0.1:0", std::set<std::string>{}, testing::standInComponents());
  std::optional<Status> stopped;
  std::mutex mu;
  std::thread serving([&] {
    auto result = server.serve();
    std::lock_guard lock(mu);
    stopped = result;
  });
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; ++i) {
    std::this_thread::sleep_for(10ms);
    fd = newListener(before);
  }
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accept now fails with EINVAL
  serving.join();
  ASSERT_TRUE(stopped.has_value());
  ASSERT_FALSE(stopped->has_value());
  EXPECT_EQ(stopped->error().message, "accept tcp 127.0.0.1: invalid argument");
}

TEST_F(StartupTest, TrimsTheListenAddressAndAcceptsAnEmptyOriginList) {
  auto env = baseEnv(" 127.0.0.1:0 ");
  env["LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS"] = " , ,, ";
  auto r =
      runHelper(env, [](const std::string& out) { return out.find('\n') != std::string::npos; });
  EXPECT_EQ(r.out, "Lumora install helper listening on http://127.0.0.1:0\n");
  EXPECT_FALSE(r.exitStatus.has_value()) << r.err;
}

// The gates of the built program, with its default origins.
TEST_F(StartupTest, TheBuiltProgramAnswersThroughItsGates) {
  const unsigned short port = freeLoopbackPort();
  auto env = baseEnv("127.0.0.1:" + std::to_string(port));
  runHelper(
      env, [](const std::string& out) { return out.find('\n') != std::string::npos; }, 10s,
      [&] {
        const std::map<std::string, std::string> panel{{"Origin", "https://panel.lumora.app"}};
        for (int i = 0; i < 200 && testing::request(port, "GET", "/health", panel).status == 0;
             ++i) {
          std::this_thread::sleep_for(10ms);
        }
        struct gateCase {
          std::string method, target, origin;
          int status;
          bool cors;
        };
        const gateCase cases[] = {
            {"OPTIONS", "/install", "http://localhost:3000", 204, true},
            {"OPTIONS", "/install", "http://localhost:3001", 403, false},
            {"DELETE", "/scan", "http://localhost:3000", 405, false},
            {"POST", "/scan", "https://panel.lumora.app", 401, true},
            {"GET", "/health", "https://panel.lumora.app", 200, true},
            {"GET", "/events/unknown?token=x", "https://panel.lumora.app", 404, true},
            {"GET", "/nowhere", "https://panel.lumora.app", 404, false},
            {"GET", "/events", "https://panel.lumora.app", 307, false},
        };
        for (const auto& c : cases) {
          auto reply = testing::request(port, c.method, c.target, {{"Origin", c.origin}});
          EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " from " << c.origin;
          EXPECT_EQ(reply.has("access-control-allow-origin"), c.cors)
              << c.method << " " << c.target;
        }
      });
}

}  // namespace
}  // namespace lumora
