// Prints the delay from emitting an install event to its bytes arriving at
// streaming clients over loopback: median and 99th percentile, with 1, 100 and
// 1,000 open streams on one session, and what each open stream costs the
// process (resident memory, threads). A benchmark, not a test: it prints
// figures and asserts nothing about them. It uses only the server's public
// interface and the testing library, so the same file builds against an older
// tree that has them, for comparison.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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

using namespace lumora;
using bench::percentile;
using bench::residentKiB;
using bench::threads;
using clock_type = std::chrono::steady_clock;

namespace {

void measure(helperApi& server, unsigned short port, int streams, int events) {
  const std::string token = "bench-token";
  auto session = server.components().sessions->create(token, "192.168.1.1");
  const long rssBefore = residentKiB();
  const size_t threadsBefore = threads();
  std::vector<std::unique_ptr<testing::rawConnection>> conns;
  conns.reserve(static_cast<size_t>(streams));
  for (int i = 0; i < streams; ++i) {
    conns.push_back(std::make_unique<testing::rawConnection>(port));
    conns.back()->send("GET /events/" + session->id() + "?token=" + token +
                       " HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000\r\n\r\n");
  }
  while (session->subscriberCount() < static_cast<size_t>(streams))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double rssPerStream = static_cast<double>(residentKiB() - rssBefore) * 1024.0 / streams;
  const long threadsPerStream = static_cast<long>(threads()) - static_cast<long>(threadsBefore);

  std::vector<double> delaysUs;
  std::vector<pollfd> fds;
  for (auto& c : conns) fds.push_back({c->fd(), POLLIN, 0});
  for (int e = 0; e < events; ++e) {
    const auto start = clock_type::now();
    session->emitLog("packages installed", "line " + std::to_string(e));
    std::vector<bool> got(conns.size(), false);
    size_t remaining = conns.size();
    while (remaining > 0) {
      if (::poll(fds.data(), fds.size(), 5000) <= 0) break;
      const auto now = clock_type::now();
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[65536];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        // An event is three pieces; it has arrived when its closing blank line has.
        if (n > 0 && !got[i] &&
            std::string_view(buf, static_cast<size_t>(n)).find("\n\n") != std::string_view::npos) {
          got[i] = true;
          --remaining;
          delaysUs.push_back(std::chrono::duration<double, std::micro>(now - start).count());
        }
      }
    }
  }
  std::printf(
      "streams=%-5d events=%-4d samples=%-6zu median=%8.1f us  p99=%8.1f us  rss/stream=%6.0f B  "
      "threads +%ld\n",
      streams, events, delaysUs.size(), percentile(delaysUs, 0.5), percentile(delaysUs, 0.99),
      rssPerStream, threadsPerStream);
  std::fflush(stdout);
  for (auto& c : conns) c->close();
  while (session->subscriberCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main() {
  bench::raiseFileLimit();
  auto server = std::make_unique<helperApi>(
      "127.0.0.1:0", std::set<std::string>{"http://localhost:3000"}, testing::standInComponents());
  auto port = server->serveInBackground();
  if (!port) {
    std::fprintf(stderr, "cannot listen: %s\n", port.error().message.c_str());
    return 1;
  }
  std::printf("delay from emit to the event's bytes at the client, loopback\n");
  measure(*server, *port, 1, 500);
  measure(*server, *port, 100, 200);
  measure(*server, *port, 1000, 100);
  std::fflush(stdout);
  ::_exit(0);  // an older server cannot be stopped; its threads end with the process
}
