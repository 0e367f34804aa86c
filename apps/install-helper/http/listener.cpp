/*
 * Opens a listening socket and keeps accepting clients on the event loop. `open` splits the
 * address, resolves it and binds; after `start` each accept ends in `onAccepted`, which hands the
 * socket on and accepts again, pauses through `retrySoon`, or reports a lasting error and stops.
 * `pending_` covers both an outstanding accept and a retry pause, so only one of them runs at a
 * time, and `closed_` ends the chain. The descriptor helpers and the 503 in `refuse` stand apart
 * from that chain and use none of its state.
 */
#include "http/listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <string_view>
#include <vector>

#include "base/journal.h"
#include "http/http_message.h"

namespace lumora {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;

namespace {

// The reply comes in two pieces so that `refuse` can put extra header lines between the status
// line and the fixed headers.
constexpr std::string_view kBusyStatus = "HTTP/1.1 503 Service Unavailable\r\n";
constexpr std::string_view kBusyRest =
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 22\r\n\r\n"
    "Too many connections.\n";
// The body above is the transport's text for it.
static_assert(kBusyRest.back() == '\n' &&
              kBusyRest.substr(kBusyRest.size() - kTooManyConnections.message.size() - 1,
                               kTooManyConnections.message.size()) == kTooManyConnections.message);

// A flood of connections must not become a flood of log entries.
journal::rateLimit busyLog(20, std::chrono::seconds(60));

// Failures that concern one client or a passing shortage: accepting goes on after a pause. An
// error not listed here or in `outOfDescriptors` ends the listener.
bool transientAcceptError(const errorCode& ec) {
  return ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::try_again || ec == net::error::would_block ||
         ec == net::error::connection_reset;
}

// Covers the limit of this process and, through ENFILE, the limit of the whole system.
bool outOfDescriptors(const errorCode& ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE;
}

int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Every interface, whatever is configured: no resolver flag may make it fail
// on a machine whose only interface up is loopback.
Result<std::vector<tcp::endpoint>> resolveListen(net::io_context& io, const std::string& addr,
                                                 const std::string& host, const std::string& port) {
  errorCode ec;
  tcp::resolver resolver(io);
  // The numeric IPv4 lookup serves only to turn the port, which may be a service name, into a
  // number. For ":8080" the result is the IPv6 wildcard on 8080, then the IPv4 one as the fallback
  // for `open`.
  if (host.empty()) {
    auto service = resolver.resolve(tcp::v4(), "0.0.0.0", port,
                                    tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || service.empty()) return fail("listen tcp " + addr + ": " + lowerFirst(ec.message()));
    const unsigned short number = service.begin()->endpoint().port();
    return std::vector{tcp::endpoint(tcp::v6(), number), tcp::endpoint(tcp::v4(), number)};
  }
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) return fail("listen tcp " + addr + ": " + lowerFirst(ec.message()));
  // Only the first address is used: a name that resolves to several is listened on at one of them.
  return std::vector{results.begin()->endpoint()};
}

}  // namespace

std::string lowerFirst(std::string text) {
  // `tolower` is undefined for negative values, which a plain char can hold, hence the cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<std::pair<std::string, std::string>> splitListenAddress(const std::string& addr) {
  // The last colon divides host from port, so "[::1]:0" gives "[::1]" and "0"; the brackets come
  // off below.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  // An IPv6 host needs its brackets: "::1:80" splits into "::1" and "80", but could as well be an
  // address with no port.
  if (host.find(':') != std::string::npos && addr[0] != '[') {
    return fail("address " + addr + ": too many colons in address");
  }
  if (port.empty()) return fail("address " + addr + ": missing port number");
  // Only an all-digit port is checked here; a name such as "http" is left to the resolver. The
  // length test comes first so that `stoul` never meets a number too large for it: "65536" fails
  // on its value, "000080" on its length.
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (port.size() > 5 || std::stoul(port) > 65535)
      return fail("address " + addr + ": invalid port");
  }
  return std::pair{host, port};
}

size_t raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  // A process may raise its soft limit up to the hard one without privileges. The limit is read
  // back afterwards, so a refused change yields the value really in force.
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  // An unlimited setting is given as 1,048,576, a finite number callers can calculate with.
  return files.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(files.rlim_cur);
}

size_t connectionCap(size_t wanted, size_t reserve) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  const size_t soft = static_cast<size_t>(files.rlim_cur);
  // With a soft limit of 1024 and a reserve of 128, 896 connections remain. With a limit of 200
  // the reserve would take more than half, so the limit is halved to 100 instead. The result below
  // is at least 1.
  const size_t room = soft > 2 * reserve ? soft - reserve : soft / 2;
  return std::max<size_t>(1, std::min(wanted, room));
}

// The spare is taken at construction, before accepted clients can use up the descriptors.
listener::listener(net::io_context& io) : io_(io), acceptor_(io), retry_(io) {
  spare_.reset(openSpare());
}

Status listener::open(const std::string& addr) {
  auto parts = splitListenAddress(addr);
  if (!parts) return fail("listen tcp: " + parts.error().message);
  auto endpoints = resolveListen(io_, addr, parts->first, parts->second);
  if (!endpoints) return std::unexpected(endpoints.error());
  errorCode ec;
  Status last = fail("listen tcp " + addr + ": no address");
  // Only a failure to create the socket moves on to the next endpoint; a failed bind or listen is
  // returned at once, so a port in use is reported rather than passed over.
  for (const auto& endpoint : *endpoints) {
    // `step` reads `ec` by reference, so it must be called before another operation overwrites it.
    auto step = [&](const char* op) {
      return fail("listen tcp " + addr + ": " + op + ": " + lowerFirst(ec.message()));
    };
    errorCode ignored;
    // An acceptor that is already open cannot be opened again, so any earlier socket goes first.
    acceptor_.close(ignored);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
      last = step("socket");
      continue;  // no IPv6 here: the IPv4 wildcard serves
    }
    // Both options must be set before the bind. With `v6_only` off, the IPv6 wildcard takes IPv4
    // clients too; address reuse lets a restarted helper bind while old connections linger in
    // TIME_WAIT.
    if (endpoint.protocol() == tcp::v6()) acceptor_.set_option(net::ip::v6_only(false), ignored);
    acceptor_.set_option(net::socket_base::reuse_address(true), ignored);
    acceptor_.bind(endpoint, ec);
    if (ec) return step("bind");
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return step("listen");
    return {};
  }
  return last;
}

// The port really bound, which matters after listening on port 0; it is 0 when there is no local
// endpoint to ask.
unsigned short listener::port() const {
  errorCode ec;
  return acceptor_.local_endpoint(ec).port();
}

void listener::start(acceptHandler onAccept, failHandler onFail) {
  onAccept_ = std::move(onAccept);
  onFail_ = std::move(onFail);
  accept();
}

void listener::accept() {
  if (closed_) return;
  pending_ = true;
  // The handler keeps a plain `this`, so the listener must outlive every handler still queued on
  // the loop.
  acceptor_.async_accept(
      [this](errorCode ec, tcp::socket socket) { onAccepted(ec, std::move(socket)); });
}

void listener::onAccepted(const errorCode& ec, tcp::socket socket) {
  pending_ = false;
  // Closing the acceptor completes the pending accept with an error; without this check that would
  // reach `onFail_` as a failure.
  if (closed_) return;
  // The client stays queued when no descriptor is left, so accepting again at once would fail the
  // same way.
  if (outOfDescriptors(ec)) {
    shedOneClient();
    return retrySoon();
  }
  if (transientAcceptError(ec)) return retrySoon();
  if (ec) {
    errorCode ignored;
    return onFail_(Error{"accept tcp " + acceptor_.local_endpoint(ignored).address().to_string() +
                         ": " + lowerFirst(ec.message())});
  }
  try {
    onAccept_(std::move(socket));
  } catch (const std::exception&) {
    // No memory for the connection: it ends, the listener goes on.
  }
  accept();
}

// Gives the spare descriptor up for a moment to take the waiting client off
// the queue and close it: it sees its connection end rather than hang.
void listener::shedOneClient() {
  if (!spare_) return;
  // The order matters: the spare's slot is what the accept uses, and the client must be closed
  // before the spare can be opened again.
  spare_.reset();
  errorCode ignored;
  tcp::socket victim(io_);
  acceptor_.accept(victim, ignored);
  victim.close(ignored);
  spare_.reset(openSpare());
}

// The 20 ms pause keeps a failure that persists from spinning the loop.
void listener::retrySoon() {
  if (pending_ || closed_) return;
  pending_ = true;
  retry_.expires_after(std::chrono::milliseconds(20));
  retry_.async_wait([this](errorCode ec) {
    pending_ = false;
    // A cancelled timer arrives with an error and starts nothing.
    if (!ec) accept();
  });
}

void listener::close() {
  // Never set back: after a close this object accepts no more, and `accept` and `retrySoon` return
  // at once.
  closed_ = true;
  errorCode ec;
  acceptor_.close(ec);
  retry_.cancel();
  spare_.reset();
}

void listener::refuse(tcp::socket& socket, std::string_view extraHeaders) {
  std::string reply;
  reply.reserve(kBusyStatus.size() + extraHeaders.size() + kBusyRest.size());
  reply.append(kBusyStatus).append(extraHeaders).append(kBusyRest);
  errorCode ec;
  // Non-blocking, so a client that does not read cannot hold up the loop. There is one write and
  // no retry: whatever does not fit in the socket buffer is dropped with the connection.
  socket.non_blocking(true, ec);
  socket.write_some(net::buffer(reply), ec);
  // `held` receives the number of entries the rate limit suppressed before this one.
  int held = 0;
  if (busyLog.admit(&held)) {
    journal::send(journal::priority::warning,
                  "limit reached: Too many connections." +
                      (held > 0 ? " (" + std::to_string(held) + " more held back before this one)"
                                : std::string()),
                  {{"STATUS", "503"}});
  }
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace lumora
