#include "connection.h"

#include <netinet/tcp.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <sstream>

#include "event_stream.h"

namespace lumora {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

connection::connection(tcp::socket socket, const httpLimits& limits, const requestHandler& handler,
                       std::shared_ptr<loopHandle> loop, connectionRegistry& registry)
    : limits_(limits),
      handler_(handler),
      loop_(std::move(loop)),
      registry_(registry),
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
// costs little); its deadline then starts again for the request itself.
void connection::readRequest() {
  registry_.await(this);
  beast::error_code ec;
  if (buffer_.size() > 0 || stream_.socket().available(ec) > 0) return readHeader();
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this()](beast::error_code e) {
                                if (e || self->closed_) return self->close();
                                self->readHeader();
                              });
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
  readBody();
}

void connection::readBody() {
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) {
                     if (ec) return self->refuseUnreadable(ec);
                     self->dispatch();
                   });
}

void connection::dispatch() {
  registry_.settle(this);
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

}  // namespace

void connection::writeReply(unsigned status, std::string body) {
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
  stream_.expires_after(limits_.writeDeadline);
  auto done = [self = shared_from_this(), out](beast::error_code ec, size_t) {
    self->onReplyWritten(ec);
  };
  if (headOnly_) {
    http::async_write_header(stream_, out->sr, std::move(done));
  } else {
    http::async_write(stream_, out->sr, std::move(done));
  }
}

void connection::onReplyWritten(beast::error_code ec) {
  stream_.expires_never();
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
                                              limits_, loop_, registry_, std::move(onEnd));
  stream->start();
  return stream;
}

}  // namespace lumora
