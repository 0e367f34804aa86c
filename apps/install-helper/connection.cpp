#include "connection.h"

#include <netinet/tcp.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <sstream>

#include "event_stream.h"

namespace lumora {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

connection::connection(tcp::socket socket, const httpLimits& limits, const requestHandler& handler,
                       std::shared_ptr<loopHandle> loop, connectionRegistry& registry,
                       streamDrain& drain)
    : limits_(limits),
      handler_(handler),
      loop_(std::move(loop)),
      registry_(registry),
      drain_(drain),
      stream_(std::move(socket)) {}

connection::~connection() {
  // Dropped without being closed only when a handler of its own failed on the
  // loop, or the loop went away; it leaves the registry here.
  if (!closed_) registry_.remove(this);
}

void connection::start() {
  registry_.add(this);
  beast::error_code ec;
  stream_.socket().set_option(tcp::no_delay(true), ec);
  stream_.socket().non_blocking(true, ec);  // replies are first written at once
  readRequest();
}

void connection::close() {
  if (closed_) return;
  closed_ = true;
  registry_.remove(this);
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
}

// ---- reading requests

// Waits for the first byte of a request holding no parser (an idle connection
// costs little); its deadline then starts again for the request itself. A
// connection that has served a request reads the next one straight into the
// room its buffer already has.
void connection::readRequest() {
  registry_.await(this);
  if (buffer_.size() > 0) return readHeader();
  auto next = [self = shared_from_this()](beast::error_code e, size_t n) {
    if (e || self->closed_) return self->close();
    self->buffer_.commit(n);
    self->readHeader();
  };
  if (buffer_.capacity() > 0) {
    return stream_.socket().async_read_some(buffer_.prepare(buffer_.capacity()), std::move(next));
  }
  beast::error_code ec;
  if (stream_.socket().available(ec) > 0) return readHeader();
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [next = std::move(next)](beast::error_code e) { next(e, 0); });
}

void connection::readHeader() {
  registry_.await(this);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
  parser_->body_limit(limits_.bodyBytes);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void connection::onHeader(beast::error_code ec) {
  if (ec) return refuseUnreadable(ec);
  if (parser_->get()[http::field::expect] == "100-continue") {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                            [self = shared_from_this()](beast::error_code e, size_t) {
                              if (e) return self->close();
                              self->readBody();
                            });
  }
  if (parser_->is_done()) return dispatch();  // no body: nothing more to read
  readBody();
}

void connection::readBody() {
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (ec) return self->refuseUnreadable(ec);
                     self->dispatch();
                   });
}

namespace {

// A header of the request being served, first value, name in any case.
std::string_view fieldOf(const void* source, std::string_view name) {
  const auto& msg = *static_cast<const http::request<http::string_body>*>(source);
  auto it = msg.find(name);
  if (it == msg.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

void connection::dispatch() {
  registry_.settle(this);
  request_ = parser_->release();
  parser_.reset();
  version_ = request_.version();
  keepAlive_ = request_.keep_alive();
  headers_.clear();
  auto target = splitTarget(request_.target());
  if (!target) return sendPlain(400, "400 Bad Request");
  httpRequest req;
  req.method = std::string(request_.method_string());
  req.path = std::move(target->first);
  req.rawQuery = std::move(target->second);
  req.lookup = fieldOf;
  req.lookupSource = &request_;
  req.body = std::move(request_.body());
  headOnly_ = req.method == "HEAD";
  replied_ = false;
  try {
    handler_(shared_from_this(), std::move(req));
  } catch (const std::exception&) {
    // Memory or another resource ran out while answering: this request alone
    // is refused and the helper goes on.
    if (!replied_ && !streaming_) {
      sendPlain(503, "The helper is short of resources; try again.", keepCors::yes);
    }
  }
  request_ = {};
}

// Answers a request that could not be read whole, when there is anyone to
// answer; the connection ends either way.
void connection::refuseUnreadable(const beast::error_code& ec) {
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

void connection::sendPlain(unsigned status, std::string_view message, keepCors cors) {
  registry_.settle(this);
  // The CORS headers a handler set before it failed stay, so its page can
  // read the refusal.
  std::erase_if(headers_, [cors](const auto& header) {
    return cors == keepCors::no ||
           !(header.first.starts_with("Access-Control-") || header.first == "Vary");
  });
  keepAlive_ = false;
  headOnly_ = false;
  setHeader("Content-Type", "text/plain; charset=utf-8");
  setHeader("X-Content-Type-Options", "nosniff");
  writeReply(status, std::string(message) + "\n");
}

// ---- writing replies

void connection::send(unsigned status, std::string body) {
  if (loop_->onLoop()) return writeReply(status, std::move(body));
  loop_->post([self = shared_from_this(), status, body = std::move(body)]() mutable {
    self->writeReply(status, std::move(body));
  });
}

namespace {

struct outgoing {
  explicit outgoing(http::response<http::string_body> r) : res(std::move(r)), sr(res) {}
  http::response<http::string_body> res;
  http::response_serializer<http::string_body> sr;
};

// Whether the reply's own header fields leave its framing to the transport:
// the length and the connection's fate are written by the transport alone.
bool plainFields(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& entry : headers) {
    const std::string_view name = entry.first;
    if (equalFoldASCII(name, "Connection") || equalFoldASCII(name, "Content-Length") ||
        equalFoldASCII(name, "Transfer-Encoding")) {
      return false;
    }
  }
  return true;
}

void appendNumber(std::string& out, size_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

// The reply as one buffer, reused from one request to the next: status line,
// the handler's fields in their order, the length, the connection's fate and
// the body. Other fields (a handler's own Connection or length) go the long
// way, through the HTTP library's serializer.
bool connection::composeReply(unsigned status, std::string_view body) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>" || !plainFields(headers_)) return false;
  out_.clear();
  out_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(out_, status);
  out_ += ' ';
  out_ += reason;
  out_ += "\r\n";
  for (const auto& [name, value] : headers_) {
    out_ += name;
    out_ += ": ";
    out_ += value;
    out_ += "\r\n";
  }
  if (status != 204 && status != 304) {
    out_ += "Content-Length: ";
    appendNumber(out_, body.size());
    out_ += "\r\n";
  }
  if (version_ >= 11 && !keepAlive_) out_ += "Connection: close\r\n";
  if (version_ < 11 && keepAlive_) out_ += "Connection: keep-alive\r\n";
  out_ += "\r\n";
  if (!headOnly_ && status != 204 && status != 304) out_ += body;
  return true;
}

void connection::writeReply(unsigned status, std::string body) {
  replied_ = true;
  if (closed_) return;
  if (!composeReply(status, body)) return writeSerialized(status, std::move(body));
  // Most replies fit the socket's buffer at once: then no deadline is armed.
  beast::error_code ec;
  size_t sent = 0;
  while (!ec && sent < out_.size())
    sent += stream_.socket().write_some(net::buffer(out_) + sent, ec);
  if (ec && ec != net::error::would_block && ec != net::error::try_again) return close();
  if (sent == out_.size()) return onReplyWritten({});
  stream_.expires_after(limits_.writeDeadline);
  net::async_write(stream_, net::buffer(out_) + sent,
                   [self = shared_from_this()](beast::error_code e, size_t) {
                     self->stream_.expires_never();
                     self->onReplyWritten(e);
                   });
}

void connection::writeSerialized(unsigned status, std::string body) {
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
  stream_.expires_after(limits_.writeDeadline);
  auto done = [self = shared_from_this(), out](beast::error_code ec, size_t) {
    self->stream_.expires_never();
    self->onReplyWritten(ec);
  };
  if (headOnly_) {
    http::async_write_header(stream_, out->sr, std::move(done));
  } else {
    http::async_write(stream_, out->sr, std::move(done));
  }
}

void connection::onReplyWritten(beast::error_code ec) {
  if (ec || !keepAlive_ || closed_) return close();
  readRequest();
}

// ---- handing over to a stream

std::shared_ptr<replyStream> connection::startStream(std::function<void()> onEnd) {
  if (closed_ || streaming_) return nullptr;
  http::response<http::empty_body> head{http::status::ok, version_};
  for (const auto& [name, value] : headers_) head.insert(name, value);
  if (version_ >= 11) head.chunked(true);
  std::ostringstream text;
  text << head.base();
  streaming_ = true;
  closed_ = true;  // the socket is the stream's now
  registry_.remove(this);
  auto stream = std::make_shared<eventStream>(std::move(stream_), text.str(), version_ >= 11,
                                              limits_, loop_, registry_, drain_, std::move(onEnd));
  stream->start();
  return stream;
}

}  // namespace lumora
