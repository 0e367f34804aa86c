#include "http_server.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <list>
#include <optional>
#include <sstream>
#include <unordered_set>

#include "fd.h"

namespace lumora {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// ---- requests and replies ------------------------------------------------------

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusIsSpace` for query components. Fails on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits a request target into decoded path and raw query. Absolute-form
// targets are reduced to their path.
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') return std::nullopt;
  size_t q = target.find('?');
  auto path = unescape(target.substr(0, q), false);
  if (!path) return std::nullopt;
  std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return std::pair{std::move(*path), std::move(query)};
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string httpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name)) return value;
  }
  return {};
}

std::string httpRequest::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return {};
}

void replyWriter::setHeader(std::string_view name, std::string value) {
  for (auto& entry : headers_) {
    if (equalFoldASCII(entry.first, name)) {
      entry.second = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(value));
}

void replyWriter::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& entry) { return equalFoldASCII(entry.first, name); });
}

// ---- blocking work ------------------------------------------------------------

blockingPool::blockingPool(size_t threads, size_t queue, std::chrono::milliseconds linger)
    : maxThreads_(threads), maxQueue_(queue), linger_(linger) {}

blockingPool::~blockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

bool blockingPool::submit(std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (stopping_ || queue_.size() >= maxQueue_) return false;
  if (idle_ <= queue_.size() && threads_ < maxThreads_) {
    try {
      std::thread([this] { loop(); }).detach();
      ++threads_;
      ++idle_;
    } catch (const std::exception&) {
      // No thread now (a task limit, memory); the ones there are serve.
      if (threads_ == 0) return false;
    }
  }
  queue_.push_back(std::move(work));
  cv_.notify_one();
  return true;
}

void blockingPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, linger_, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, or no work for a while
    auto work = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    try {
      work();
    } catch (...) {
      // Work reports through its own reply; nothing may end the thread.
    }
    work = nullptr;
    lock.lock();
    ++idle_;
  }
  --idle_;
  --threads_;
  ended_.notify_all();
}

// ---- the loop handle ------------------------------------------------------------

namespace {

using steadyClock = std::chrono::steady_clock;
using steadyTime = steadyClock::time_point;

// Lets other threads post to the loop for as long as it exists: a worker that
// answers after the server stopped posts nowhere.
struct loopHandle {
  std::mutex mu;  // guards io
  net::io_context* io = nullptr;

  template <class F>
  void post(F&& f) {
    std::lock_guard lock(mu);
    if (io) net::post(*io, std::forward<F>(f));
  }
};

class connection;

}  // namespace

struct httpServer::impl {
  impl(httpLimits l, requestHandler h) : limits(l), handler(std::move(h)) { handle->io = &io; }

  httpLimits limits;
  requestHandler handler;
  // Loop only: every open connection, and those waiting for a request, the
  // one waiting longest first. Declared before the loop, so that they outlive
  // the connections that its queued handlers still hold.
  std::unordered_set<connection*> open;
  std::list<connection*> idle;
  net::io_context io{1};
  std::shared_ptr<loopHandle> handle = std::make_shared<loopHandle>();
  tcp::acceptor acceptor{io};
  net::steady_timer acceptRetry{io};
  net::steady_timer sweep{io};  // ends connections whose request is overdue
  uniqueFd reserveFd;           // given up to accept-and-close a client when descriptors run out
  std::atomic<size_t> connections{0}, streams{0};
  std::optional<Error> acceptError;
  bool stopping = false;
  bool acceptPending = false;

  // Runs the loop until it stops. A handler that runs out of memory loses its
  // one operation (its connection ends); the loop and the listener go on.
  void runLoop() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception&) {
        if (!acceptPending && !stopping) retryAcceptSoon();
      }
    }
  }

  void accept();
  void sweepIdle();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  void retryAcceptSoon();
  void refuseFull(tcp::socket& socket);
  void closeAll();
};

namespace {

constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 22\r\n\r\n"
    "Too many connections.\n";

// One client connection: requests read one after another, each answered before
// the next is read; or, once a reply has become a stream, that stream.
class connection : public replyWriter,
                   public replyStream,
                   public std::enable_shared_from_this<connection> {
 public:
  connection(httpServer::impl& server, tcp::socket socket)
      : server_(server),
        handle_(server.handle),
        streamQueue_(server.limits.streamQueue),
        streamUnsent_(server.limits.streamUnsent),
        stream_(std::move(socket)) {}

  ~connection() {
    // Dropped without being closed only when a handler of its own failed on
    // the loop; it leaves the server's lists here.
    if (!closed_) {
      leaveIdle();
      server_.open.erase(this);
      --server_.connections;
      if (streaming_) --server_.streams;
    }
  }

  void start() {
    server_.open.insert(this);
    ++server_.connections;
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    readRequest();
  }

  // Loop only. Ends the connection now; every pending operation fails.
  void close() {
    if (closed_) return;
    closed_ = true;
    leaveIdle();
    server_.open.erase(this);
    --server_.connections;
    if (st_) {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
      st_->queued.clear();
    }
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    if (streaming_) --server_.streams;
    if (auto onEnd = std::move(onEnd_)) onEnd();
  }

  // ---- replyWriter

  void send(unsigned status, std::string body) override {
    {
      std::lock_guard lock(handle_->mu);
      if (handle_->io == nullptr) return;  // the server has stopped
      if (!handle_->io->get_executor().running_in_this_thread()) {
        net::post(*handle_->io,
                  [self = shared_from_this(), status, body = std::move(body)]() mutable {
                    self->writeReply(status, std::move(body));
                  });
        return;
      }
    }
    writeReply(status, std::move(body));
  }

  bool canStream() const override { return true; }

  std::shared_ptr<replyStream> startStream(std::function<void()> onEnd) override {
    http::response<http::empty_body> head{http::status::ok, version_};
    for (const auto& [name, value] : headers_) head.insert(name, value);
    if (version_ >= 11) {
      head.chunked(true);
    } else {
      keepAlive_ = false;
    }
    std::ostringstream text;
    text << head.base();
    st_ = std::make_unique<streamState>();
    st_->head = text.str();
    streaming_ = true;
    ++server_.streams;
    onEnd_ = std::move(onEnd);
    beast::error_code ec;
    stream_.socket().non_blocking(true, ec);
    watchForHangup();
    return std::shared_ptr<replyStream>(shared_from_this(), static_cast<replyStream*>(this));
  }

  // ---- replyStream

  void begin(std::vector<std::shared_ptr<const std::string>> first) override {
    std::lock_guard lock(st_->mu);
    st_->queued.insert(st_->queued.begin(), std::make_move_iterator(first.begin()),
                       std::make_move_iterator(first.end()));
    st_->began = true;
    scheduleFlush();
  }

  void push(std::shared_ptr<const std::string> piece) override {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return;
    const size_t limit = st_->blocked ? streamQueue_ : streamUnsent_;
    if (st_->queued.size() >= limit) return;  // dropped for this stream alone
    st_->queued.push_back(std::move(piece));
    if (!st_->blocked) scheduleFlush();
  }

 private:
  // ---- reading requests

  // Waits for a request holding no parser and no buffer (an idle connection
  // costs little), then reads its head. The server's sweep ends a connection
  // whose request has not come whole within the deadline.
  void readRequest() {
    enterIdle();
    // A kept-alive client usually sends its next request at once; only a new
    // connection waits without a parser.
    if (buffer_.size() > 0 || served_ > 0) return readHeader();
    stream_.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this()](beast::error_code ec) {
                                  if (ec || self->closed_) return self->close();
                                  self->readHeader();
                                });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.headerBytes));
    parser_->body_limit(server_.limits.bodyBytes);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    leaveIdle();
    if (ec) return refuseUnreadable(ec);
    if (parser_->get()[http::field::expect] == "100-continue") {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code e, size_t) {
                                if (e) return self->close();
                                self->readBody();
                              });
    }
    readBody();
  }

  void readBody() {
    stream_.expires_at(idleSince_ + server_.limits.requestDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->refuseUnreadable(ec);
                       self->stream_.expires_never();
                       self->dispatch();
                     });
  }

  void dispatch() {
    auto& msg = parser_->get();
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    headers_.clear();
    auto target = splitTarget(msg.target());
    if (!target) return sendPlain(400, "400 Bad Request");
    httpRequest req;
    req.method = std::string(msg.method_string());
    req.path = std::move(target->first);
    req.rawQuery = std::move(target->second);
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    parser_.reset();
    ++served_;
    headOnly_ = req.method == "HEAD";
    replied_ = false;
    try {
      server_.handler(shared_from_this(), std::move(req));
    } catch (const std::exception&) {
      // Memory or another resource ran out while answering: this request alone
      // is refused and the helper goes on.
      if (!replied_ && !streaming_) sendPlain(503, "The helper is short of resources; try again.");
    }
  }

  // Answers a request that could not be read whole, when there is anyone to
  // answer; the connection ends either way.
  void refuseUnreadable(const beast::error_code& ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) return sendPlain(413, "Request body too large.");
    if (ec == http::error::header_limit) return sendPlain(431, "Request header fields too large.");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted ||
        ec == net::error::bad_descriptor) {
      return close();
    }
    sendPlain(400, "400 Bad Request");
  }

  void sendPlain(unsigned status, std::string_view message) {
    headers_.clear();
    keepAlive_ = false;
    headOnly_ = false;
    setHeader("Content-Type", "text/plain; charset=utf-8");
    setHeader("X-Content-Type-Options", "nosniff");
    writeReply(status, std::string(message) + "\n");
  }

  // ---- writing replies

  struct outgoing {
    explicit outgoing(http::response<http::string_body> r) : res(std::move(r)), sr(res) {}
    http::response<http::string_body> res;
    http::response_serializer<http::string_body> sr;
  };

  void writeReply(unsigned status, std::string body) {
    replied_ = true;
    if (closed_) return;
    http::response<http::string_body> res{static_cast<http::status>(status), version_};
    for (const auto& [name, value] : headers_) res.insert(name, value);
    if (status == 204 || status == 304) {
      res.erase(http::field::content_length);  // these carry no body, nor its length
    } else {
      res.body() = std::move(body);
      res.prepare_payload();
    }
    res.keep_alive(keepAlive_);
    auto out = std::make_shared<outgoing>(std::move(res));
    stream_.expires_after(server_.limits.writeDeadline);
    auto done = [self = shared_from_this(), out](beast::error_code ec, size_t) {
      self->onReplyWritten(ec);
    };
    if (headOnly_) {
      http::async_write_header(stream_, out->sr, std::move(done));
    } else {
      http::async_write(stream_, out->sr, std::move(done));
    }
  }

  void onReplyWritten(beast::error_code ec) {
    stream_.expires_never();
    if (ec || !keepAlive_ || closed_) return close();
    readRequest();
  }

  // ---- streams

  void scheduleFlush() {  // st_->mu held
    if (!st_->began || st_->flushPosted || st_->writing || st_->closed || st_->queued.empty())
      return;
    st_->flushPosted = true;
    handle_->post([self = shared_from_this()] { self->flush(); });
  }

  // Loop only: writes what waits, as far as the socket takes it at once; the
  // rest is written when the socket has room, and meanwhile new pieces wait
  // (up to the stream queue limit).
  void flush() {
    {
      std::lock_guard lock(st_->mu);
      st_->flushPosted = false;
      if (st_->closed || st_->writing || st_->queued.empty()) return;
      st_->inflight.assign(std::make_move_iterator(st_->queued.begin()),
                           std::make_move_iterator(st_->queued.end()));
      st_->queued.clear();
      st_->writing = true;
    }
    st_->framing.clear();
    st_->framing.reserve(st_->inflight.size() + 1);
    std::vector<net::const_buffer> buffers;
    buffers.reserve(st_->inflight.size() * 3 + 1);
    if (!st_->head.empty()) buffers.emplace_back(net::buffer(st_->head));
    for (const auto& piece : st_->inflight) {
      if (piece->empty()) continue;
      if (version_ >= 11) {
        std::ostringstream size;
        size << std::hex << piece->size() << "\r\n";
        st_->framing.push_back(size.str());
        buffers.emplace_back(net::buffer(st_->framing.back()));
        buffers.emplace_back(net::buffer(*piece));
        buffers.emplace_back(net::buffer("\r\n", 2));
      } else {
        buffers.emplace_back(net::buffer(*piece));
      }
    }
    beast::buffers_suffix<std::vector<net::const_buffer>> rest(std::move(buffers));
    beast::error_code ec;
    while (beast::buffer_bytes(rest) > 0) {
      const size_t n = stream_.socket().write_some(rest, ec);
      if (ec) break;
      rest.consume(n);
    }
    st_->head.clear();
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return close();
    if (beast::buffer_bytes(rest) == 0) return flushed();
    {
      std::lock_guard lock(st_->mu);
      st_->blocked = true;
    }
    std::vector<net::const_buffer> remaining(rest.begin(), rest.end());
    stream_.expires_after(server_.limits.writeDeadline);
    net::async_write(stream_, remaining, [self = shared_from_this()](beast::error_code e, size_t) {
      self->stream_.expires_never();
      if (e) return self->close();
      self->flushed();
    });
  }

  void flushed() {
    st_->inflight.clear();
    st_->framing.clear();
    bool more;
    {
      std::lock_guard lock(st_->mu);
      st_->writing = false;
      st_->blocked = false;
      more = !st_->queued.empty() && !st_->closed;
    }
    if (more) flush();
  }

  // Reads and drops what a streaming client sends, to learn when it leaves.
  // A client that has sent its last byte still gets what is already queued
  // for it (the backlog), as far as its socket takes it at once.
  void watchForHangup() {
    stream_.socket().async_read_some(net::buffer(st_->scratch),
                                     [self = shared_from_this()](beast::error_code ec, size_t) {
                                       if (ec == net::error::eof) self->flush();
                                       if (ec) return self->close();
                                       self->watchForHangup();
                                     });
  }

  // ---- the idle list

  void enterIdle() {
    if (idle_ || closed_) return;
    idlePos_ = server_.idle.insert(server_.idle.end(), this);
    idle_ = true;
    idleSince_ = steadyClock::now();
  }

 public:
  // Loop only: whether the request awaited since `idleSince_` is overdue.
  bool overdue(steadyTime now) const { return now - idleSince_ >= server_.limits.requestDeadline; }

 private:
  void leaveIdle() {
    if (!idle_) return;
    server_.idle.erase(idlePos_);
    idle_ = false;
  }

  httpServer::impl& server_;  // outlives every handler run on its loop
  std::shared_ptr<loopHandle> handle_;
  const size_t streamQueue_, streamUnsent_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool replied_ = false;
  bool closed_ = false;
  bool idle_ = false;
  bool streaming_ = false;
  size_t served_ = 0;  // requests handed to the handler
  std::list<connection*>::iterator idlePos_;
  std::function<void()> onEnd_;
  steadyTime idleSince_{};
  // What a stream needs, made when the reply becomes one: the loop alone uses
  // head, inflight, framing and scratch.
  struct streamState {
    std::string head;  // the status line and headers, until sent
    std::vector<std::shared_ptr<const std::string>> inflight;
    std::vector<std::string> framing;
    char scratch[256];
    std::mutex mu;  // guards everything below
    std::deque<std::shared_ptr<const std::string>> queued;
    bool began = false;
    bool writing = false;  // a flush is under way
    bool blocked = false;  // the socket did not take all of it
    bool flushPosted = false;
    bool closed = false;
  };
  std::unique_ptr<streamState> st_;
};

bool transientAcceptError(const beast::error_code& ec) {
  return ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::try_again || ec == net::error::would_block ||
         ec == net::error::connection_reset;
}

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec.value() == ENFILE;
}

int openReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

void httpServer::impl::accept() {
  if (stopping) return;
  acceptor.async_accept(
      [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
  acceptPending = true;
}

void httpServer::impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  acceptPending = false;
  if (stopping) return;
  if (outOfDescriptors(ec)) {
    // Give the reserve up for a moment to take the waiting client off the
    // queue and close it: it sees its connection end rather than hang.
    if (reserveFd) {
      reserveFd.reset();
      beast::error_code ignored;
      tcp::socket victim(io);
      acceptor.accept(victim, ignored);
      victim.close(ignored);
      reserveFd.reset(openReserve());
    }
    return retryAcceptSoon();
  }
  if (transientAcceptError(ec)) return retryAcceptSoon();
  if (ec) {
    beast::error_code ignored;
    acceptError = Error{"accept tcp " + acceptor.local_endpoint(ignored).address().to_string() +
                        ": " + lowerFirst(ec.message())};
    io.stop();
    return;
  }
  if (connections >= limits.maxConnections) {
    if (idle.empty()) {
      refuseFull(socket);
      return accept();
    }
    idle.front()->close();
  }
  try {
    std::make_shared<connection>(*this, std::move(socket))->start();
  } catch (const std::exception&) {
    // No memory for the connection: it ends, the listener goes on.
  }
  accept();
}

// Connections wait in `idle` in the order they began to wait, so the overdue
// ones are at its front.
void httpServer::impl::sweepIdle() {
  const auto now = steadyClock::now();
  while (!idle.empty() && idle.front()->overdue(now)) idle.front()->close();
  sweep.expires_after(
      std::min<std::chrono::milliseconds>(limits.requestDeadline, std::chrono::milliseconds(250)));
  sweep.async_wait([this](beast::error_code ec) {
    if (!ec && !stopping) sweepIdle();
  });
}

void httpServer::impl::retryAcceptSoon() {
  acceptRetry.expires_after(std::chrono::milliseconds(20));
  acceptPending = true;
  acceptRetry.async_wait([this](beast::error_code ec) {
    acceptPending = false;
    if (!ec) accept();
  });
}

void httpServer::impl::refuseFull(tcp::socket& socket) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(net::buffer(kBusyReply.data(), kBusyReply.size()), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void httpServer::impl::closeAll() {
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  sweep.cancel();
  std::vector<connection*> all(open.begin(), open.end());
  for (auto* c : all) c->close();
}

// ---- the listener ---------------------------------------------------------------

Result<std::pair<std::string, std::string>> splitListenAddress(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos && addr[0] != '[') {
    return fail("address " + addr + ": too many colons in address");
  }
  if (port.empty()) return fail("address " + addr + ": missing port number");
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (port.size() > 5 || std::stoul(port) > 65535)
      return fail("address " + addr + ": invalid port");
  }
  return std::pair{host, port};
}

size_t raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(files.rlim_cur);
}

httpServer::httpServer(httpLimits limits, requestHandler handler)
    : impl_(std::make_shared<impl>(limits, std::move(handler))) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const size_t soft = static_cast<size_t>(files.rlim_cur);
    const size_t room = soft > 2 * impl_->limits.descriptorReserve
                            ? soft - impl_->limits.descriptorReserve
                            : soft / 2;
    impl_->limits.maxConnections =
        std::max<size_t>(1, std::min(impl_->limits.maxConnections, room));
  }
  impl_->reserveFd.reset(openReserve());
}

httpServer::~httpServer() {
  if (thread_.joinable()) {
    stop();
  } else {
    impl_->closeAll();  // served on the caller's thread, if at all; the loop is not running
  }
  {
    std::lock_guard lock(impl_->handle->mu);
    impl_->handle->io = nullptr;
  }
  impl_->reserveFd.reset();
}

Status httpServer::listen(const std::string& addr) {
  auto parts = splitListenAddress(addr);
  if (!parts) return fail("listen tcp: " + parts.error().message);
  auto [host, port] = *parts;
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  tcp::resolver resolver(impl_->io);
  if (host.empty()) {
    // Every interface, whatever is configured: no resolver flag may make it
    // fail on a machine whose only interface up is loopback.
    auto service = resolver.resolve(tcp::v4(), "0.0.0.0", port,
                                    tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || service.empty()) return fail("listen tcp " + addr + ": " + lowerFirst(ec.message()));
    const unsigned short number = service.begin()->endpoint().port();
    endpoints = {tcp::endpoint(tcp::v6(), number), tcp::endpoint(tcp::v4(), number)};
  } else {
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail("listen tcp " + addr + ": " + lowerFirst(ec.message()));
    endpoints = {results.begin()->endpoint()};
  }
  auto& acceptor = impl_->acceptor;
  Status last = fail("listen tcp " + addr + ": no address");
  for (const auto& endpoint : endpoints) {
    auto step = [&](const char* op) {
      return fail("listen tcp " + addr + ": " + op + ": " + lowerFirst(ec.message()));
    };
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      last = step("socket");
      continue;  // no IPv6 here: the IPv4 wildcard serves
    }
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), ignored);
    acceptor.set_option(net::socket_base::reuse_address(true), ignored);
    acceptor.bind(endpoint, ec);
    if (ec) return step("bind");
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return step("listen");
    return {};
  }
  return last;
}

unsigned short httpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Status httpServer::run() {
  impl_->accept();
  impl_->sweepIdle();
  impl_->runLoop();
  if (impl_->acceptError) return std::unexpected(*impl_->acceptError);
  return {};
}

Status httpServer::start() {
  impl_->accept();
  impl_->sweepIdle();
  try {
    thread_ = std::thread([i = impl_] { i->runLoop(); });
  } catch (const std::exception& e) {
    return fail(std::string("cannot start the server thread: ") + e.what());
  }
  return {};
}

void httpServer::stop() {
  if (!thread_.joinable()) return;
  net::post(impl_->io, [i = impl_.get()] {
    i->closeAll();
    // The failed operations of the closed connections run first.
    net::post(i->io, [i] { i->io.stop(); });
  });
  thread_.join();
  std::lock_guard lock(impl_->handle->mu);
  impl_->handle->io = nullptr;
}

size_t httpServer::openConnections() const { return impl_->connections; }
size_t httpServer::openStreams() const { return impl_->streams; }
const httpLimits& httpServer::limits() const { return impl_->limits; }

}  // namespace lumora
