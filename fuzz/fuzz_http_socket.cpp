// The HTTP request path, from raw bytes on a socket to the handlers and the
// reply. One in-process helper with fake components serves on a loopback port
// for the whole run; each input is written to a fresh connection, the write
// side is shut, and the reply is read until the helper closes.
//
// Placeholders in the input are replaced before it is sent, so that the
// fuzzer can reach the gated handlers: "@TOKEN@" becomes a valid per-tab
// token and "@SESSION@" the id of an install session made under it.
//
// Checked beyond "no crash, no sanitizer report": the helper closes the
// connection soon after the client has finished, and every thread it started
// for the input ends; whatever it sends starts with an HTTP status line; a
// complete request head always gets a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/helper_api.h"
#include "testing/components.h"

namespace {

using namespace lumora;

constexpr const char* kOrigin = "http://localhost:3000";
constexpr auto kReplyBound = std::chrono::seconds(10);

// No network: a run of a few events that ends in a failure.
class scriptedInstaller : public remoteInstaller {
 public:
  void RunInstall(std::shared_ptr<installSession> session, std::string,
                  installRequest request) override {
    session->emitStage("target found", "success", "ok");
    session->emitLog("bootstrap downloaded", request.targetIp);
    session->emitStage("ssh authenticated", "failure", "no", "auth_failed");
  }
};

struct harness {
  std::unique_ptr<helperApi> server;
  size_t idleThreads = 0;  // the process's threads while no request is served
  unsigned short port = 0;
  std::string token;
  std::string sessionId;
};

// Lives until the process ends: the helper's threads keep using it.
harness* g_harness = nullptr;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fuzz_http_socket: %s\n", why.c_str());
  std::abort();
}

harness* setUp() {
  auto* h = new harness;
  char dirTemplate[] = "/tmp/lumora-fuzz-http-socket-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) die("mkdtemp failed");
  const std::string dir = dirTemplate;
  auto store = testing::standInStateStore(dir + "/data");
  if (!store) die("state store: " + store.error().message);
  (void)(*store)->saveProfile("192.168.1.1", "root", "fuzz-password");
  (void)(*store)->upsertTrustedHost("192.168.1.1",
                                    "SHA256:pinnedpinnedpinnedpinnedpinnedpinnedpinned");
  // The store keeps everything in memory; nothing here writes to it again.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  helperComponents c = testing::standInComponents(std::move(*store));
  // A clock that stands still: tokens never expire, however long the run.
  c.sessionTokens = std::make_shared<sessionTokenStore>(
      [] { return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56)); });
  c.resolver = std::make_shared<fakes::fixedGateway>("10.0.0.1");
  c.fingerprinter =
      std::make_shared<fakes::scriptedFingerprinter>(std::map<std::string, std::string>{
          {"192.168.1.1", "SHA256:fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfu"}});  // no network
  c.installer = std::make_shared<scriptedInstaller>();

  h->token = c.sessionTokens->issue();
  auto session = c.sessions->create(h->token, "192.168.1.1");
  session->emitStage("target found", "success", "Роутер найден <&>");
  session->emitLog("bootstrap downloaded", "line with \"quotes\" and \x01 control");
  h->sessionId = session->id();

  helperLimits limits;
  limits.blockingLinger = std::chrono::milliseconds(0);  // a scan's thread ends with its scan
  h->server = std::make_unique<helperApi>("127.0.0.1:0", std::set<std::string>{kOrigin},
                                          std::move(c), limits);
  auto port = h->server->serveInBackground();
  if (!port) die("serve: " + port.error().message);
  h->port = *port;
  return h;
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// Each connection comes from the next of many loopback addresses: the client
// closes first, so each leaves a TIME_WAIT entry behind, and a run makes more
// connections than one address has ports.
int connectLoopback(unsigned short port) {
  static uint32_t next = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000000u | (0x10000u + next++ % 0xffffu));  // 127.1.0.0 and up
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    die(std::string("bind: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  if (err == EINTR) {
    // The fuzzer's time-out alarm interrupted it; the connection goes on.
    pollfd pfd{fd, POLLOUT, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (err != 0) die(std::string("the helper refuses connections: ") + std::strerror(err));
  return fd;
}

// Sends what the helper takes, then half-closes; reads until it closes.
std::string sendAndRead(unsigned short port, std::string_view request) {
  const int fd = connectLoopback(port);
  std::string reply;
  size_t sent = 0;
  bool writing = true;
  const auto deadline = std::chrono::steady_clock::now() + kReplyBound;
  for (;;) {
    if (writing && sent == request.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      die("the helper kept the connection open " + std::to_string(kReplyBound.count()) +
          " s after the request ended");
    pollfd pfd{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    if (pfd.revents & POLLIN || pfd.revents & (POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        reply.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;  // closed or reset
    }
    if (writing && (pfd.revents & POLLOUT)) {
      const ssize_t n =
          ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the helper stopped reading; what it says is still read
      }
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_harness = setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Counted at the first input, once the fuzzer's own threads have started.
  if (g_harness->idleThreads == 0) g_harness->idleThreads = threadCount();
  std::string request(reinterpret_cast<const char*>(data), size);
  replaceAll(request, "@TOKEN@", g_harness->token);
  replaceAll(request, "@SESSION@", g_harness->sessionId);

  const std::string reply = sendAndRead(g_harness->port, request);
  if (!reply.empty() && !reply.starts_with("HTTP/1.1 ") && !reply.starts_with("HTTP/1.0 ")) {
    die("a reply without a status line: " + reply.substr(0, 200));
  }
  if (reply.empty() && request.find("\r\n\r\n") != std::string::npos) {
    die("a complete request head got no reply at all");
  }

  // Every thread that the input started (its connection, accepted install
  // runs) must end. Waiting for that also keeps the leak checker away from
  // threads that are still starting or ending, whose memory it cannot see.
  const auto deadline = std::chrono::steady_clock::now() + kReplyBound;
  while (threadCount() > g_harness->idleThreads) {
    if (std::chrono::steady_clock::now() > deadline) {
      die(std::to_string(threadCount() - g_harness->idleThreads) +
          " threads of the helper still run " + std::to_string(kReplyBound.count()) +
          " s after their client has gone");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}
