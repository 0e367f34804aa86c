#include "connection.h"

#include <netinet/tcp.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "event_stream.h"
#include "http_message.h"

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
  limitRequest(*parser_, limits_);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void connection::onHeader(beast::error_code ec) {
  if (ec) return refuseUnreadable(ec);
  if (expectsContinue(*parser_)) {
    return net::async_write(stream_, net::buffer(kContinueReply.data(), kContinueReply.size()),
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
  auto req = requestRecord(msg);
  if (!req) return sendPlain(kBadRequest);
  parser_.reset();
  headOnly_ = req->method == "HEAD";
  replied_ = false;
  try {
    handler_(shared_from_this(), std::move(*req));
  } catch (const std::exception&) {
    // Memory or another resource ran out while answering: this request alone
    // is refused and the helper goes on.
    if (!replied_ && !streaming_) sendPlain(kHandlerFailed);
  }
}

// Answers a request that could not be read whole, when there is anyone to
// answer; the connection ends either way.
void connection::refuseUnreadable(const beast::error_code& ec) {
  if (closed_) return;
  if (auto refusal = refusalFor(ec)) return sendPlain(*refusal);
  close();
}

void connection::sendPlain(const plainReply& reply) {
  registry_.settle(this);
  headers_ = reply.headers();
  keepAlive_ = false;
  headOnly_ = false;
  writeReply(reply.status, reply.body());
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
  explicit outgoing(replyMessage r) : res(std::move(r)), sr(res) {}
  replyMessage res;
  http::response_serializer<http::string_body> sr;
};

}  // namespace

void connection::writeReply(unsigned status, std::string body) {
  replied_ = true;
  if (closed_) return;
  replyMessage res = makeReply(status, version_, headers_, std::move(body), keepAlive_);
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
  std::string head = streamHead(version_, headers_);
  streaming_ = true;
  closed_ = true;  // the socket is the stream's now
  registry_.remove(this);
  auto stream = std::make_shared<eventStream>(std::move(stream_), std::move(head), version_ >= 11,
                                              limits_, loop_, registry_, std::move(onEnd));
  stream->start();
  return stream;
}

}  // namespace lumora
