// Prints the delay from emitting an install event to its bytes arriving at
// streaming clients over loopback: median and 99th percentile, with 1 and with
// 100 open streams. A benchmark, not a test: it prints figures and asserts
// nothing about them.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "../apps/install-helper/tests/test_fakes.h"
#include "../apps/install-helper/tests/test_http_client.h"
#include "server.h"

using namespace lumora;
using clock_type = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void measure(helperServer& server, unsigned short port, int streams, int events) {
  const std::string token = "bench-token";
  auto session = server.components().sessions->create(token, "192.168.1.1");
  std::vector<std::unique_ptr<testing::rawConnection>> conns;
  for (int i = 0; i < streams; ++i) {
    conns.push_back(std::make_unique<testing::rawConnection>(port));
    conns.back()->send("GET /events/" + session->id() + "?token=" + token +
                       " HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000\r\n\r\n");
  }
  while (session->subscriberCount() < static_cast<size_t>(streams)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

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
        if (n > 0 && !got[i] && std::string_view(buf, static_cast<size_t>(n)).find("\n\n") != std::string_view::npos) {
          got[i] = true;
          --remaining;
          delaysUs.push_back(std::chrono::duration<double, std::micro>(now - start).count());
        }
      }
    }
  }
  std::printf("streams=%-4d events=%-4d samples=%-6zu median=%8.1f us  p99=%8.1f us\n", streams, events,
              delaysUs.size(), percentile(delaysUs, 0.5), percentile(delaysUs, 0.99));
}

}  // namespace

int main() {
  helperComponents c;
  c.sessions = std::make_shared<installSessionStore>();
  c.sessionTokens = std::make_shared<sessionTokenStore>();
  c.resolver = std::make_shared<fakes::fixedGateway>();
  c.fingerprinter = std::make_shared<fakes::scriptedFingerprinter>();
  c.installer = std::make_shared<fakes::idleInstaller>();
  auto server = std::make_unique<helperServer>("127.0.0.1:0", std::set<std::string>{"http://localhost:3000"}, c);
  auto port = server->serveInBackground();
  if (!port) {
    std::fprintf(stderr, "cannot listen: %s\n", port.error().message.c_str());
    return 1;
  }
  std::printf("delay from emit to the event's bytes at the client, loopback\n");
  measure(*server, *port, 1, 500);
  measure(*server, *port, 100, 200);
  server.release();  // connection threads outlive main's scope
  return 0;
}
