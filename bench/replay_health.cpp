// Prints how long GET /health takes while finished sessions are replayed: one
// session of 40,000 events (about 8 MB on the wire), 20 clients that each
// open its event stream and read the replay to its end, and /health asked on
// fresh connections, one after another, the whole time; then the resident
// memory that 20 streams cost whose clients read nothing. A benchmark, not a
// test: it prints figures and asserts nothing about them. It uses only the
// server's public interface and the testing library, so the same file builds
// against an older tree that has them, for the figure of before.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/helper_api.h"
#include "figures.h"
#include "testing/components.h"
#include "testing/http_client.h"
#include "testing/scratch_files.h"

using namespace lumora;
using bench::percentile;
using bench::residentKiB;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 40'000;
constexpr int kReplays = 20;
const std::string kToken = "bench-token";

std::string streamRequest(const std::string& id) {
  return "GET /events/" + id + "?token=" + kToken +
         " HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000\r\n\r\n";
}

// Reads one stream until its last event ("completed") has come.
void readReplay(unsigned short port, const std::string& id) {
  testing::rawConnection c(port);
  c.send(streamRequest(id));
  char buf[65536];
  std::string tail;
  for (;;) {
    pollfd pfd{c.fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 30'000) <= 0) return;
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) return;
    tail.append(buf, static_cast<size_t>(n));
    if (tail.find("\"stage\":\"completed\"") != std::string::npos) return;
    if (tail.size() > 4096) tail.erase(0, tail.size() - 4096);
  }
}

double healthMillis(unsigned short port) {
  const auto start = clock_type::now();
  auto reply = testing::request(port, "GET", "/health", {{"Origin", "http://localhost:3000"}});
  const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
  return reply.status == 200 ? ms : -1;
}

void report(const char* what, const std::vector<double>& ms, double seconds) {
  std::printf("%-34s /health answers=%-5zu p50=%7.2f ms  p99=%7.2f ms  max=%7.2f ms  (%.2f s)\n",
              what, ms.size(), percentile(ms, 0.5), percentile(ms, 0.99),
              ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()), seconds);
  std::fflush(stdout);
}

// /health asked over and over while `during` runs on threads of its own.
template <class F>
void healthWhile(const char* what, unsigned short port, F during) {
  std::atomic<bool> done{false};
  std::vector<double> ms;
  const auto start = clock_type::now();
  std::thread load([&] {
    during();
    done = true;
  });
  while (!done) {
    const double m = healthMillis(port);
    if (m >= 0) ms.push_back(m);
  }
  load.join();
  report(what, ms, std::chrono::duration<double>(clock_type::now() - start).count());
}

}  // namespace

int main() {
  bench::raiseFileLimit();
  testing::tempDir dir("replay-health");
  auto state = testing::standInStateStore((dir.path() / "state").string());
  if (!state) {
    std::fprintf(stderr, "no state store: %s\n", state.error().message.c_str());
    return 1;
  }
  auto server =
      std::make_unique<helperApi>("127.0.0.1:0", std::set<std::string>{"http://localhost:3000"},
                                  testing::standInComponents(std::move(*state)));
  auto port = server->serveInBackground();
  if (!port) {
    std::fprintf(stderr, "cannot listen: %s\n", port.error().message.c_str());
    return 1;
  }
  auto session = server->components().sessions->create(kToken, "192.168.1.1");
  const std::string line(150, 'x');
  for (int i = 0; i < kEvents - 1; ++i) session->emitLog("packages installed", line);
  session->emitStage("completed", "success", "done");
  session->markEnded();
  std::printf("one finished session of %d events; /health on fresh connections, loopback\n",
              kEvents);

  healthWhile("idle (no replay)", *port,
              [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
  healthWhile("during 20 replays read whole", *port, [&] {
    std::vector<std::thread> readers;
    for (int i = 0; i < kReplays; ++i)
      readers.emplace_back([&] { readReplay(*port, session->id()); });
    for (auto& r : readers) r.join();
  });

  // Streams whose clients read nothing: what each costs while it is open.
  const long before = residentKiB();
  std::vector<std::unique_ptr<testing::rawConnection>> idle;
  for (int i = 0; i < kReplays; ++i) {
    idle.push_back(std::make_unique<testing::rawConnection>(*port));
    const int small = 4096;
    ::setsockopt(idle.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    idle.back()->send(streamRequest(session->id()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("20 streams whose clients read nothing: resident memory +%.1f MB (%.2f MB each)\n",
              static_cast<double>(residentKiB() - before) / 1024.0,
              static_cast<double>(residentKiB() - before) / 1024.0 / kReplays);
  std::fflush(stdout);
  std::filesystem::remove_all(dir.path());
  ::_exit(0);  // an older server cannot be stopped; its threads end with the process
}
