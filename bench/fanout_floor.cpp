// The floor under the helper's event fan-out: a bare epoll loop on one thread
// that, for each event, sends the same bytes (the size of one framed log event
// of the helper) to every open socket with one plain send each, read by the
// same client as bench/sse_latency's: one thread polling every socket. Prints
// the delay from the event to its bytes at the client, median and 99th
// percentile, in sse_latency's format, for 100 and 1,000 sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "figures.h"

using clock_type = std::chrono::steady_clock;

namespace {

// One framed log event as the helper sends it: 164 bytes with its chunk header.
const std::string kEvent = [] {
  std::string data = "data: {\"stage\":\"packages installed\",\"state\":\"running\"";
  data += ",\"message\":\"log\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"chunk\":\"line\"}";
  const size_t payload = 164 - 2 - 4 - 2;  // "9a\r\n" ... "\r\n"
  while (data.size() + 2 < payload) data += ' ';
  data += "\n\n";
  char head[16];
  std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  return head + data + "\r\n";
}();

int listenLoopback(unsigned short& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4096);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The loop: accepts, and on each wake of `trigger` sends the event to every
// socket it accepted.
void serve(int listenFd, int trigger, std::atomic<size_t>& accepted, std::atomic<bool>& stop) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
  ev.data.fd = trigger;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, trigger, &ev);
  std::vector<int> socks;
  epoll_event ready[64];
  while (!stop) {
    const int n = ::epoll_wait(ep, ready, 64, 100);
    for (int i = 0; i < n; ++i) {
      if (ready[i].data.fd == listenFd) {
        const int s = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (s < 0) continue;
        int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        socks.push_back(s);
        accepted = socks.size();
      } else {
        std::uint64_t count;
        if (::read(trigger, &count, sizeof count) < 0) continue;
        for (int s : socks) ::send(s, kEvent.data(), kEvent.size(), MSG_NOSIGNAL);
      }
    }
  }
  for (int s : socks) ::close(s);
  ::close(ep);
}

void measure(int streams, int events) {
  unsigned short port = 0;
  const int listenFd = listenLoopback(port);
  const int trigger = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<size_t> accepted{0};
  std::atomic<bool> stop{false};
  std::thread loop(serve, listenFd, trigger, std::ref(accepted), std::ref(stop));
  std::vector<pollfd> fds;
  for (int i = 0; i < streams; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back({c, POLLIN, 0});
  }
  while (accepted < static_cast<size_t>(streams))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> delaysUs;
  for (int e = 0; e < events; ++e) {
    const auto start = clock_type::now();
    const std::uint64_t one = 1;
    if (::write(trigger, &one, sizeof one) < 0) break;
    std::vector<bool> got(fds.size(), false);
    size_t remaining = fds.size();
    while (remaining > 0) {
      if (::poll(fds.data(), fds.size(), 5000) <= 0) break;
      const auto now = clock_type::now();
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[65536];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 && !got[i] &&
            std::string_view(buf, static_cast<size_t>(n)).find("\n\n") != std::string_view::npos) {
          got[i] = true;
          --remaining;
          delaysUs.push_back(std::chrono::duration<double, std::micro>(now - start).count());
        }
      }
    }
  }
  std::printf("streams=%-5d events=%-4d samples=%-6zu median=%8.1f us  p99=%8.1f us\n", streams,
              events, delaysUs.size(), bench::percentile(delaysUs, 0.5),
              bench::percentile(delaysUs, 0.99));
  std::fflush(stdout);
  stop = true;
  loop.join();
  for (auto& p : fds) ::close(p.fd);
  ::close(trigger);
  ::close(listenFd);
}

}  // namespace

int main() {
  bench::raiseFileLimit();
  std::printf("delay from the event to its bytes at the client, bare loop, loopback\n");
  measure(100, 200);
  measure(1000, 100);
}
