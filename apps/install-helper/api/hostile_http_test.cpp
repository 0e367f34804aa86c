// Slow and hostile HTTP clients against an in-process helper (fake discovery
// and installer, a real state store): while they do their worst, a
// well-behaved client keeps asking GET /health, and every answer must come.
// The latency figures are printed; the only time bound asserted is a generous
// one, since the machine may be busy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/helper_api.h"
#include "testing/components.h"
#include "testing/fakes.h"
#include "testing/http_client.h"
#include "testing/scratch_files.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

constexpr const char* kOrigin = "http://localhost:3000";
// The bound asserted on every health answer; the issue's goal (100 ms) is a
// figure to read in the output, not something a loaded test machine can
// promise.
constexpr auto kHealthBound = 2s;
// The bound on an answer while the loop holds many streams that cannot be
// written: a loop that waited on any of them would not answer at all.
constexpr std::chrono::duration<double, std::milli> kUnblockedBound = 100ms;

// ---- a raw loopback client ----------------------------------------------------

class clientSocket {
 public:
  // Connects to the helper; `receiveBuffer` > 0 shrinks the receive buffer
  // first (a client that reads slowly or not at all).
  explicit clientSocket(unsigned short port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~clientSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  clientSocket(clientSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  clientSocket(const clientSocket&) = delete;
  clientSocket& operator=(const clientSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the helper closes or the time-out passes; true when it closed.
  bool readToClose(std::string& out, std::chrono::milliseconds timeout) {
    const auto deadline = steadyClock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyClock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether the helper has closed this connection, waiting at most `timeout`.
  // Whatever it sent before is read and dropped.
  bool closedByPeer(std::chrono::milliseconds timeout) {
    std::string ignored;
    return readToClose(ignored, timeout);
  }
  // Leaves with a reset, as a client that is killed or crashes does.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

int statusOf(const std::string& reply) {
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.")) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}

// ---- the well-behaved client ----------------------------------------------------

struct latencyFigures {
  std::vector<double> millis;  // one per answered request
  int failures = 0;            // no answer, or not 200
  double percentile(double p) const {
    if (millis.empty()) return 0;
    std::vector<double> sorted = millis;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1,
                           static_cast<size_t>(p * static_cast<double>(sorted.size())))];
  }
  double max() const {
    return millis.empty() ? 0 : *std::max_element(millis.begin(), millis.end());
  }
};

// Asks GET /health on a fresh connection every 50 ms until stopped.
class healthProber {
 public:
  explicit healthProber(unsigned short port) : thread_([this, port] { loop(port); }) {}
  ~healthProber() { stop(); }

  latencyFigures stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return figures_;
  }

 private:
  void loop(unsigned short port) {
    while (!stop_) {
      const auto start = steadyClock::now();
      std::string reply;
      clientSocket c(port);
      const bool closed =
          c.ok() &&
          c.sendAll(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ") + kOrigin +
                    "\r\nConnection: close\r\n\r\n") &&
          c.readToClose(reply, 10s);
      const auto took =
          std::chrono::duration<double, std::milli>(steadyClock::now() - start).count();
      if (closed && statusOf(reply) == 200) {
        figures_.millis.push_back(took);
      } else {
        ++figures_.failures;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::atomic<bool> stop_{false};
  latencyFigures figures_;  // written by the thread only, read after join
  std::thread thread_;
};

void reportAndCheck(const char* scene, const latencyFigures& f) {
  std::printf(
      "[hostile] GET /health during %s: %zu answers, p50 %.1f ms, p95 %.1f ms, max %.1f ms, %d "
      "failed\n",
      scene, f.millis.size(), f.percentile(0.5), f.percentile(0.95), f.max(), f.failures);
  std::fflush(stdout);
  EXPECT_EQ(f.failures, 0) << scene;
  EXPECT_GT(f.millis.size(), 0u) << scene;
  const double boundMillis = std::chrono::duration<double, std::milli>(kHealthBound).count();
  EXPECT_LT(f.max(), boundMillis) << scene;
}

size_t countOf(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
size_t threadCount() { return countOf("/proc/self/task"); }
size_t openDescriptors() { return countOf("/proc/self/fd"); }

// Waits until `probe()` holds, at most `timeout`.
template <class Probe>
bool eventually(Probe probe, std::chrono::milliseconds timeout) {
  const auto deadline = steadyClock::now() + timeout;
  while (!probe()) {
    if (steadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// ---- the fixture ------------------------------------------------------------------

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each idle connection costs two descriptors here: client and helper end.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096) {
      files.rlim_cur = std::min<rlim_t>(4096, files.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    ::getrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 1200u) << "too few file descriptors for 500 connections";

    auto store = testing::standInStateStore((scratch_.path() / "state").string());
    ASSERT_TRUE(store.has_value()) << store.error().message;
    components_ = testing::standInComponents(std::move(*store));
    start({});
  }

  // (Re)starts the helper with the given limits, on the same components.
  void start(const helperLimits& limits) {
    server_.reset();
    server_ = std::make_unique<helperApi>("127.0.0.1:0", std::set<std::string>{kOrigin},
                                          components_, limits);
    auto port = server_->serveInBackground();
    ASSERT_TRUE(port.has_value()) << port.error().message;
    port_ = *port;
  }

  void TearDown() override {
    server_.reset();  // stops it: every connection ends
  }

  const helperComponents& components() const { return server_->components(); }

  testing::tempDir scratch_{"hostile-http"};
  helperComponents components_;
  std::unique_ptr<helperApi> server_;
  unsigned short port_ = 0;
};

// 500 connections that send nothing and one that sends its request head one
// byte per second: health is answered all along, and the helper itself ends
// every one of them once its request time limit has passed, leaving no thread
// or descriptor behind.
TEST_F(HostileClientTest, IdleAndTricklingConnectionsAreCutOffWhileHealthAnswers) {
  const size_t threadsBefore = threadCount();
  const size_t fdsBefore = openDescriptors();
  healthProber prober(port_);

  const auto opened = steadyClock::now();
  std::vector<clientSocket> idle;
  for (int i = 0; i < 500; ++i) {
    idle.emplace_back(port_);
    ASSERT_TRUE(idle.back().ok()) << "connection " << i;
  }

  // Far longer than any time limit at one byte per second.
  const std::string head = std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ") +
                           kOrigin + "\r\nX-Slow: " + std::string(120, 's') + "\r\n\r\n";
  std::atomic<bool> stopTrickle{false};
  std::atomic<double> trickleEndedAfter{-1};
  std::atomic<size_t> trickled{0};
  std::thread trickle([&] {
    clientSocket c(port_);
    for (char byte : head) {
      if (stopTrickle || !c.ok()) break;
      if (!c.sendAll(std::string_view(&byte, 1)) || c.closedByPeer(1s)) {
        trickleEndedAfter = std::chrono::duration<double>(steadyClock::now() - opened).count();
        break;
      }
      ++trickled;
    }
  });

  std::this_thread::sleep_for(2s);
  const size_t threadsHeld = threadCount();

  // Every idle connection must be ended by the helper; a limit of 30 s plus
  // a wide margin for a busy machine.
  const auto closeBound = opened + 75s;
  size_t closedByHelper = 0;
  for (auto& c : idle) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(closeBound - steadyClock::now());
    if (c.closedByPeer(std::max(left, 0ms))) ++closedByHelper;
  }
  const double idleEndedAfter = std::chrono::duration<double>(steadyClock::now() - opened).count();
  if (trickle.joinable()) {
    // The trickling client is ended by the same limit.
    eventually([&] { return trickleEndedAfter >= 0; },
               std::chrono::duration_cast<std::chrono::milliseconds>(closeBound -
                                                                     steadyClock::now() + 5s));
    stopTrickle = true;
    trickle.join();
  }
  const latencyFigures figures = prober.stop();

  std::printf(
      "[hostile] 500 idle connections: %zu ended by the helper after %.1f s; helper threads %zu -> "
      "%zu\n",
      closedByHelper, idleEndedAfter, threadsBefore, threadsHeld);
  std::printf("[hostile] one byte per second: %zu bytes sent, ended by the helper after %.1f s\n",
              trickled.load(), trickleEndedAfter.load());
  reportAndCheck("500 idle connections and a one-byte-per-second client", figures);
  EXPECT_EQ(closedByHelper, idle.size());
  EXPECT_GE(trickleEndedAfter.load(), 0.0) << "the trickling client was never cut off";
  EXPECT_LT(trickled.load(), head.size());

  idle.clear();
  // The helper's connection threads and descriptors go away with the
  // connections (a few may still be finishing).
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore + 5; }, 20s))
      << threadCount() << " threads, " << threadsBefore << " before";
  EXPECT_TRUE(eventually([&] { return openDescriptors() <= fdsBefore + 5; }, 20s))
      << openDescriptors() << " descriptors, " << fdsBefore << " before";
}

// A request far over the size limits: what the client sends of it, reading
// the helper's answer all along, and that answer.
struct oversized {
  const char* name;
  std::string head;
  bool chunkedBody;  // the body follows as chunks rather than plain bytes
  size_t bodyBytes;  // what the client offers after the head
  int expectedStatus;
};

struct oversizedOutcome {
  int status = 0;
  size_t sent = 0;
  bool closed = false;  // the helper ended the connection
};

oversizedOutcome sendOversized(unsigned short port, const oversized& tc) {
  oversizedOutcome result;
  clientSocket c(port);
  if (!c.ok()) return result;
  ::fcntl(c.fd(), F_SETFL, O_NONBLOCK);
  std::string out = tc.head;
  std::string block(64 * 1024, '{');
  if (tc.chunkedBody) block = "ffff\r\n" + std::string(0xffff, '{') + "\r\n";
  size_t offered = 0;
  std::string reply;
  const auto deadline = steadyClock::now() + 60s;
  while (!result.closed && steadyClock::now() < deadline) {
    if (out.empty() && offered < tc.bodyBytes) {
      out = block;
      offered += block.size();
    }
    pollfd pfd{c.fd(), static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n > 0) {
        reply.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        result.closed = true;
      }
    }
    if (!out.empty() && (pfd.revents & POLLOUT)) {
      const ssize_t n = ::send(c.fd(), out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        result.sent += static_cast<size_t>(n);
        out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        out.clear();
        offered = tc.bodyBytes;  // the helper stopped taking bytes; its answer is still read
      }
    }
  }
  result.status = statusOf(reply);
  return result;
}

// Requests far over the size limits, sent again and again from four clients
// at once, are refused as soon as the helper sees them, without it reading
// (or keeping) what the client goes on sending.
TEST_F(HostileClientTest, OversizedRequestsAreRefusedEarly) {
  const std::string mega(1 << 20, 'h');
  const size_t hundredMegabytes = 100u << 20;
  const std::string origin = std::string("Origin: ") + kOrigin + "\r\n";
  const std::vector<oversized> cases = {
      {"a 100 MB body with its length",
       "POST /install HTTP/1.1\r\nHost: a\r\n" + origin +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(hundredMegabytes) +
           "\r\n\r\n",
       false, hundredMegabytes, 413},
      {"a 100 MB chunked body",
       "POST /install HTTP/1.1\r\nHost: a\r\n" + origin + "Transfer-Encoding: chunked\r\n\r\n",
       true, hundredMegabytes, 413},
      {"a 1 MB header line",
       "GET /health HTTP/1.1\r\nHost: a\r\n" + origin + "X-Fill: " + mega + "\r\n\r\n", false, 0,
       431},
      {"a 1 MB request target",
       "GET /health?" + mega + " HTTP/1.1\r\nHost: a\r\n" + origin + "\r\n", false, 0, 431},
  };

  healthProber prober(port_);
  std::vector<std::vector<oversizedOutcome>> outcomes(cases.size());
  std::vector<std::thread> attackers;
  const auto until = steadyClock::now() + 3s;
  for (size_t i = 0; i < cases.size(); ++i) {
    attackers.emplace_back([&, i] {
      do {
        outcomes[i].push_back(sendOversized(port_, cases[i]));
      } while (steadyClock::now() < until);
    });
  }
  for (auto& t : attackers) t.join();
  const latencyFigures figures = prober.stop();

  for (size_t i = 0; i < cases.size(); ++i) {
    const oversized& tc = cases[i];
    SCOPED_TRACE(tc.name);
    size_t mostSent = 0;
    for (const oversizedOutcome& o : outcomes[i]) {
      mostSent = std::max(mostSent, o.sent);
      EXPECT_TRUE(o.closed) << "the helper kept the connection";
      EXPECT_EQ(o.status, tc.expectedStatus);
      if (tc.bodyBytes > 0) {
        // Socket buffers take a few megabytes whatever the helper does.
        EXPECT_LT(o.sent, tc.bodyBytes / 4) << "the helper read far past its limit";
      }
    }
    std::printf("[hostile] %s: %zu attempts, each answered %d, at most %.1f MB sent\n", tc.name,
                outcomes[i].size(), tc.expectedStatus, static_cast<double>(mostSent) / (1 << 20));
  }
  reportAndCheck("oversized requests", figures);
}

// An event stream whose client never reads: the install's events keep being
// emitted at full speed, another stream of the same session gets all of them,
// and health is answered throughout.
TEST_F(HostileClientTest, AnEventStreamThatIsNeverReadHoldsUpNoOne) {
  const std::string token = components().sessionTokens->issue();
  auto session = components().sessions->create(token, "192.168.1.1");
  session->emitStage("target found", "success", "first");
  const std::string streamRequest = "GET /events/" + session->id() + "?token=" + token +
                                    " HTTP/1.1\r\nHost: a\r\nOrigin: " + kOrigin + "\r\n\r\n";

  healthProber prober(port_);
  clientSocket stuck(port_, 4096);
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(stuck.sendAll(streamRequest));
  std::this_thread::sleep_for(200ms);

  // 8 MB of log lines: far more than the socket buffers between the helper
  // and the client that does not read.
  const std::string line(8 * 1024, 'x');
  const int events = 1000;
  std::atomic<bool> emitted{false};
  double emitSeconds = 0;
  std::thread emitter([&] {
    const auto start = steadyClock::now();
    for (int i = 0; i < events; ++i) session->emitLog("packages installed", line);
    emitSeconds = std::chrono::duration<double>(steadyClock::now() - start).count();
    emitted = true;
  });
  const bool emitterDone = eventually([&] { return emitted.load(); }, 60s);
  if (!emitterDone) {
    prober.stop();
    emitter.detach();  // stuck behind the stream; the assertion below reports it
    FAIL() << "emitting blocked behind a stream that is not read";
  }
  emitter.join();

  // A second stream of the same session replays everything and then gets live
  // events, while the first one is still stuck.
  clientSocket reader(port_);
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader.sendAll(streamRequest));
  std::string received;
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = received.find(needle); at != std::string::npos;
         at = received.find(needle, at + 1))
      ++n;
    return n;
  };
  auto readUntil = [&](auto done) {
    const auto deadline = steadyClock::now() + 60s;
    while (!done() && steadyClock::now() < deadline) {
      pollfd pfd{reader.fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(reader.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    return done();
  };
  EXPECT_TRUE(readUntil([&] {
    return count("\"copyableLogChunk\"") == static_cast<size_t>(events);
  })) << count("\"copyableLogChunk\"")
      << " of " << events << " replayed";
  session->emitStage("ssh authenticated", "success", "live after the flood");
  EXPECT_TRUE(
      readUntil([&] { return received.find("live after the flood") != std::string::npos; }));

  // The first stream stays stuck a while longer; health is still asked.
  std::this_thread::sleep_for(2s);
  std::printf(
      "[hostile] stream never read: %d events of 8 KiB emitted in %.3f s; a second stream got "
      "%zu\n",
      events, emitSeconds, count("\"copyableLogChunk\""));
  reportAndCheck("an event stream that is never read", prober.stop());
}

std::string eventsRequest(const std::string& id, const std::string& token) {
  return "GET /events/" + id + "?token=" + token + " HTTP/1.1\r\nHost: a\r\nOrigin: " + kOrigin +
         "\r\n\r\n";
}

// Clients of every kind open streams of one session at once, round after
// round: each stream is begun, ends and is counted out whatever its client
// does, and a reading client always gets the whole replay, never a refusal.
TEST_F(HostileClientTest, StreamClientsOfEveryKindLeaveNoStreamOrConnectionBehind) {
  const std::string token = components().sessionTokens->issue();
  auto session = components().sessions->create(token, "192.168.1.1");
  for (int i = 0; i < 200; ++i) session->emitLog("packages installed", std::to_string(i));
  session->emitStage("router found", "success", "the last of the replay");
  const std::string request = eventsRequest(session->id(), token);

  enum class kind { reads, resetsAtOnce, resetsAfterAMoment, neverReads };
  constexpr kind kKinds[] = {kind::reads, kind::resetsAtOnce, kind::resetsAfterAMoment,
                             kind::neverReads};
  constexpr size_t kRounds = 6, kAtOnce = 64;
  size_t replays = 0;
  for (size_t round = 0; round < kRounds; ++round) {
    std::vector<clientSocket> clients;
    for (size_t i = 0; i < kAtOnce; ++i) {
      const kind k = kKinds[i % std::size(kKinds)];
      clients.emplace_back(port_, k == kind::neverReads ? 1 : 0);
      ASSERT_TRUE(clients.back().ok());
      ASSERT_TRUE(clients.back().sendAll(request));
      if (k == kind::resetsAtOnce) clients.back().reset();
    }
    std::this_thread::sleep_for(2ms);
    for (size_t i = 0; i < kAtOnce; ++i) {
      if (kKinds[i % std::size(kKinds)] == kind::resetsAfterAMoment) clients[i].reset();
    }
    for (size_t i = 0; i < kAtOnce; ++i) {
      if (kKinds[i % std::size(kKinds)] != kind::reads) continue;
      std::string got;
      const auto deadline = steadyClock::now() + 10s;
      while (got.find("the last of the replay") == std::string::npos &&
             steadyClock::now() < deadline) {
        pollfd pfd{clients[i].fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(clients[i].fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << "round " << round << ": " << got;
      if (got.find("the last of the replay") != std::string::npos) ++replays;
    }
    for (auto& c : clients) {
      if (c.ok()) c.reset();
    }
  }
  EXPECT_EQ(replays, kRounds * kAtOnce / std::size(kKinds));
  const httpServer& transport = *server_->transport();
  EXPECT_TRUE(eventually(
      [&] { return transport.openStreams() == 0 && transport.openConnections() == 0; }, 10s))
      << transport.openStreams() << " streams and " << transport.openConnections()
      << " connections left open";
  EXPECT_TRUE(eventually([&] { return session->subscriberCount() == 0; }, 10s))
      << session->subscriberCount() << " subscribers left behind";
}

// Streams whose clients read nothing hold a large replay in their sockets:
// the loop never waits for any of them, so health is answered at once.
TEST_F(HostileClientTest, HealthIsAnsweredWhileStreamsThatAreNeverReadHoldALargeReplay) {
  const std::string token = components().sessionTokens->issue();
  auto session = components().sessions->create(token, "192.168.1.1");
  for (int i = 0; i < 20'000; ++i)
    session->emitLog("packages installed", "line " + std::to_string(i));
  const std::string request = eventsRequest(session->id(), token);

  std::vector<clientSocket> stuck;
  for (int i = 0; i < 300; ++i) {
    stuck.emplace_back(port_, 1);  // the smallest receive buffer the kernel gives
    ASSERT_TRUE(stuck.back().ok());
    ASSERT_TRUE(stuck.back().sendAll(request));
  }
  // Milliseconds to an answer on a fresh connection; nothing when none came.
  auto health = [&](std::chrono::milliseconds timeout) -> std::optional<double> {
    const auto start = steadyClock::now();
    clientSocket c(port_);
    std::string reply;
    if (!c.ok() ||
        !c.sendAll(std::string("GET /health HTTP/1.1\r\nHost: a\r\nOrigin: ") + kOrigin +
                   "\r\nConnection: close\r\n\r\n") ||
        !c.readToClose(reply, timeout) || statusOf(reply) != 200) {
      return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(steadyClock::now() - start).count();
  };
  // Answered after the requests before it: every stream has begun by then.
  ASSERT_TRUE(health(30s).has_value()) << "no answer while the streams began";
  latencyFigures figures;
  for (int i = 0; i < 20; ++i) {
    if (auto took = health(5s)) {
      figures.millis.push_back(*took);
    } else {
      ++figures.failures;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::printf(
      "[hostile] GET /health beside 300 unread streams of a 20,000-line replay: p50 %.1f ms, max "
      "%.1f ms, %d unanswered\n",
      figures.percentile(0.5), figures.max(), figures.failures);
  EXPECT_EQ(figures.failures, 0);
  EXPECT_LT(figures.max(), kUnblockedBound.count());
  EXPECT_EQ(server_->transport()->openStreams(), 300u);
}

// At the connection cap, the connection idle the longest gives way to a new
// one: a flood of idle connections cannot lock a page out, and neither an open
// stream nor a request being served is ever the one closed.
TEST_F(HostileClientTest, TheOldestIdleConnectionGivesWayAtTheCap) {
  helperLimits limits;
  limits.http.maxConnections = 50;
  start(limits);
  const std::string token = components().sessionTokens->issue();
  auto session = components().sessions->create(token, "192.168.1.1");
  session->emitStage("router found", "success", "first");
  clientSocket stream(port_);
  ASSERT_TRUE(stream.sendAll("GET /events/" + session->id() + "?token=" + token +
                             " HTTP/1.1\r\nHost: a\r\nOrigin: " + kOrigin + "\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return session->subscriberCount() == 1; }, 5s));

  std::vector<clientSocket> idle;
  for (int i = 0; i < 200; ++i) idle.emplace_back(port_);
  auto health = testing::request(port_, "GET", "/health", {{"Origin", kOrigin}});
  EXPECT_EQ(health.status, 200);
  EXPECT_LE(server_->transport()->openConnections(), 50u);
  size_t closed = 0;
  for (size_t i = 0; i < 100; ++i) closed += idle[i].closedByPeer(100ms) ? 1 : 0;
  EXPECT_EQ(closed, 100u) << "the oldest idle connections are the ones closed";
  EXPECT_FALSE(idle.back().closedByPeer(100ms)) << "the newest stays";

  session->emitStage("completed", "success", "still streaming");
  std::string received;
  stream.readToClose(received, 1s);
  EXPECT_NE(received.find("still streaming"), std::string::npos);
}

// ---- resource failures --------------------------------------------------------

// Emits a run's first and last events at once.
class quickInstaller : public remoteInstaller {
 public:
  void RunInstall(std::shared_ptr<installSession> session, std::string, installRequest) override {
    session->emitStage("router found", "success", "found");
    session->emitStage("completed", "failure", "done", "auth_failed");
  }
};

// The child's side of a childHelper: a helper with fake components in a fresh
// process (nothing cached from earlier tests), which sets each soft limit it
// is sent. Runs only when started by childHelper.
TEST(ResourceFailureChild, Serve) {
  const char* fds = std::getenv("LUMORA_TEST_SERVE_CHILD");
  if (fds == nullptr) GTEST_SKIP() << "runs only as the child of a resource-failure test";
  int ready = -1, orders = -1;
  ASSERT_EQ(std::sscanf(fds, "%d,%d", &ready, &orders), 2);
  auto store = [] {  // the store keeps what it needs in memory: its directory goes at once
    testing::tempDir scratch("resource-child");
    return testing::standInStateStore((scratch.path() / "state").string());
  }();
  if (!store) ::_exit(3);
  helperComponents c = testing::standInComponents(std::move(*store));
  c.resolver = std::make_shared<fakes::fixedGateway>("192.168.1.1");
  c.fingerprinter = std::make_shared<fakes::scriptedFingerprinter>(
      std::map<std::string, std::string>{{"192.168.1.1", "SHA256:abc"}});
  c.installer = std::make_shared<quickInstaller>();
  if (const char* spare = std::getenv("LUMORA_TEST_SERVE_THREADS")) {  // the threads it may start
    std::thread([] {}).join();  // a sanitizer starts a thread of its own with the first one
    size_t threads = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
      ++threads;
    rlimit tasks{};
    ::getrlimit(RLIMIT_NPROC, &tasks);
    tasks.rlim_cur = threads + std::stoul(spare);
    if (::setrlimit(RLIMIT_NPROC, &tasks) != 0) ::_exit(4);
  }
  auto* server =
      new helperApi("127.0.0.1:0", std::set<std::string>{kOrigin}, c);  // lives with the process
  auto port = server->serveInBackground();
  const unsigned short value = port ? *port : 0;
  [[maybe_unused]] auto n = ::write(ready, &value, sizeof value);
  struct {
    __rlimit_resource resource;
    rlim_t soft;
  } order{};
  while (::read(orders, &order, sizeof order) == sizeof order) {
    rlimit r{};
    ::getrlimit(order.resource, &r);
    r.rlim_cur = std::min(order.soft, r.rlim_max);
    const int done = ::setrlimit(order.resource, &r) == 0 ? 1 : 0;
    n = ::write(ready, &done, sizeof done);
  }
  ::_exit(0);
}

// A helper in a child process of its own (this test binary run again), whose
// soft limits the test squeezes and restores.
class childHelper {
 public:
  explicit childHelper(const std::function<void()>& inChild,
                       const std::vector<std::string>& extraEnv = {}) {
    int ready[2], orders[2];
    if (::pipe(ready) != 0 || ::pipe(orders) != 0) return;
    std::vector<std::string> envText(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
    envText.push_back("LUMORA_TEST_SERVE_CHILD=" + std::to_string(ready[1]) + "," +
                      std::to_string(orders[0]));
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    char arg0[] = "unit_tests";
    char arg1[] = "--gtest_filter=ResourceFailureChild.Serve";
    char* argv[] = {arg0, arg1, nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(orders[1]);
      inChild();
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    ::close(orders[0]);
    ready_ = ready[0];
    orders_ = orders[1];
    pollfd pfd{ready_, POLLIN, 0};
    if (pid_ > 0 && ::poll(&pfd, 1, 10000) == 1) {
      [[maybe_unused]] auto n = ::read(ready_, &port_, sizeof port_);
    }
  }
  ~childHelper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(ready_);
    ::close(orders_);
  }
  childHelper(const childHelper&) = delete;
  childHelper& operator=(const childHelper&) = delete;

  unsigned short port() const { return port_; }
  bool alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Sets the child's soft limit (at most its hard one).
  void limit(__rlimit_resource resource, rlim_t soft) {
    const order o{resource, soft};
    int done = 0;
    ASSERT_EQ(::write(orders_, &o, sizeof o), static_cast<ssize_t>(sizeof o));
    ASSERT_EQ(::read(ready_, &done, sizeof done), static_cast<ssize_t>(sizeof done));
    ASSERT_EQ(done, 1);
  }
  size_t virtualBytes() {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) * 1024;
    }
    return 0;
  }

  int health() { return testing::request(port_, "GET", "/health", {{"Origin", kOrigin}}).status; }
  std::string token() {
    auto body = testing::request(port_, "GET", "/health", {{"Origin", kOrigin}}).body;
    auto at = body.find("\"sessionToken\":\"");
    return at == std::string::npos ? "" : body.substr(at + 16, 36);
  }
  testing::httpReply post(const std::string& path, const std::string& token,
                          const std::string& body) {
    return testing::request(port_, "POST", path,
                            {{"Origin", kOrigin}, {"X-Lumora-Install-Session", token}}, body);
  }

 private:
  struct order {
    __rlimit_resource resource;
    rlim_t soft;
  };
  pid_t pid_ = -1;
  int ready_ = -1, orders_ = -1;
  unsigned short port_ = 0;
};

using ResourceFailureTest = HostileClientTest;

// Descriptors run out (the limit a user unit gets, squeezed further): idle
// connections and streams beyond them are refused one by one, and the helper
// answers all along and afterwards.
TEST_F(ResourceFailureTest, RunningOutOfDescriptorsRefusesConnectionsOnly) {
  childHelper child([] {
    rlimit files{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &files);
  });
  ASSERT_NE(child.port(), 0);
  const std::string token = child.token();
  auto install = child.post("/install", token, R"({"targetIp":"192.168.1.1"})");
  ASSERT_EQ(install.status, 202);
  const std::string id = install.body.substr(install.body.find(":\"") + 2, 24);

  std::vector<clientSocket> idle;
  for (int i = 0; i < 200; ++i) idle.emplace_back(child.port());
  EXPECT_EQ(child.health(), 200) << "with 200 idle connections held";

  std::vector<std::unique_ptr<testing::rawConnection>> streams;
  size_t streaming = 0;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<testing::rawConnection>(child.port()));
    streams.back()->send("GET /events/" + id + "?token=" + token +
                         " HTTP/1.1\r\nHost: a\r\nOrigin: " + kOrigin + "\r\n\r\n");
    // A stream is either served to the end or refused: at the connection cap
    // (closed), or at the stream cap, half the connections (a 503 reply).
    streams.back()->readUntil(
        [](const std::string& r) {
          return r.find("\"completed\"") != std::string::npos || r.starts_with("HTTP/1.1 503");
        },
        2s);
    if (streams.back()->received().find("\"completed\"") != std::string::npos) ++streaming;
  }
  std::printf("[hostile] 64 descriptors: %zu of 100 streams open, the rest refused\n", streaming);
  EXPECT_GT(streaming, 0u);
  EXPECT_LT(streaming, 100u);
  EXPECT_TRUE(child.alive());
  streams.clear();
  idle.clear();
  EXPECT_TRUE(eventually([&] { return child.health() == 200; }, 5s));
  EXPECT_EQ(child.post("/install", token, R"({"targetIp":"192.168.1.1"})").status, 202);
}

// No thread can be started (a task limit): what needs one is refused with 503,
// the rest is answered, and once threads can be had again everything works.
TEST_F(ResourceFailureTest, NoThreadRefusesOnlyWhatNeedsOne) {
  childHelper child([] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(3);  // the task limit binds only a user
  });
  ASSERT_NE(child.port(), 0);
  const std::string token = child.token();
  child.limit(RLIMIT_NPROC, 1);
  auto scan = child.post("/scan", token, "");
  EXPECT_EQ(scan.status, 503);
  EXPECT_EQ(scan.body, "The helper is busy; try again.\n");
  auto install = child.post("/install", token, R"({"targetIp":"192.168.1.1"})");
  EXPECT_EQ(install.status, 503);
  EXPECT_EQ(install.body, "The helper is short of resources; try again.\n");
  EXPECT_EQ(child.health(), 200);
  EXPECT_TRUE(child.alive());

  child.limit(RLIMIT_NPROC, RLIM_INFINITY);
  EXPECT_EQ(child.post("/scan", token, "").status, 200);
  EXPECT_EQ(child.post("/install", token, R"({"targetIp":"192.168.1.1"})").status, 202);
}

// A task limit that leaves one thread for the transport's loops when the
// helper starts: the loop that listens has it and serves alone.
TEST_F(ResourceFailureTest, OneThreadForTheLoopsServesOnTheOneThatListens) {
  childHelper child(
      [] {
        // The task limit binds only a user, and counts every task of that
        // user: one that no other test takes.
        if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(3);
      },
      {"LUMORA_TEST_SERVE_THREADS=1"});
  ASSERT_NE(child.port(), 0) << "the helper did not start";
  EXPECT_EQ(child.health(), 200);
  EXPECT_TRUE(child.alive());
}

// Address space runs out: a request that needs more is refused (503 or a
// closed connection), and the helper goes on.
TEST_F(ResourceFailureTest, NoMemoryRefusesOneRequestAtATime) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own allocator ends the process when address space runs out";
#endif
  childHelper child([] {});
  ASSERT_NE(child.port(), 0);
  const std::string token = child.token();
  child.limit(RLIMIT_AS, child.virtualBytes() + (1u << 20));
  // A thread's stack, and a large body, no longer fit.
  const std::string big =
      R"({"targetIp":"192.168.1.1","password":")" + std::string(900 * 1024, 'p') + "\"}";
  for (int i = 0; i < 3; ++i) {
    auto install = child.post("/install", token, big);
    EXPECT_TRUE(install.status == 0 || install.status == 503)
        << install.status << " " << install.body;
  }
  EXPECT_TRUE(child.alive());
  child.limit(RLIMIT_AS, RLIM_INFINITY);
  EXPECT_EQ(child.health(), 200);
  EXPECT_EQ(child.post("/install", token, big).status, 202);
}

}  // namespace
}  // namespace lumora
