#include "http/connection.h"

#include <netinet/tcp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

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

void connection::start(steadyTime accepted) {
  registry_.add(this);
  beast::error_code ec;
  stream_.socket().set_option(tcp::no_delay(true), ec);
  stream_.socket().non_blocking(true, ec);  // replies are first written at once
  readRequest(accepted);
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
void connection::readRequest(steadyTime since) {
  registry_.await(this, since);
  if (buffer_.size() > 0) return readHeader();
  awaitRequest();
}

// A connection that has served a request reads the next one into the room
// its buffer already has. The read is tried at once, as on a kept connection
// the request has often arrived by now; when nothing has come, the same read
// waits for the socket without asking the kernel anything more. A connection
// with no buffer yet waits for its first byte.
void connection::awaitRequest() {
  if (buffer_.capacity() > 0) {
    return stream_.socket().async_read_some(
        buffer_.prepare(buffer_.capacity()),
        [self = shared_from_this()](beast::error_code e, size_t n) {
          if (e || self->closed_) return self->close();
          self->buffer_.commit(n);
          self->readHeader();
        });
  }
  beast::error_code ec;
  if (stream_.socket().available(ec) > 0) return readHeader();
  stream_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this()](beast::error_code e) {
                                if (e || self->closed_) return self->close();
                                // With no buffer yet, the parser's read finds
                                // what came, the end of the stream included.
                                self->readHeader();
                              });
}

void connection::readHeader() {
  registry_.await(this);
  parser_.emplace();
  limitRequest(*parser_, limits_);
  // A header that is in the buffer whole is parsed here, without a turn of
  // the loop; the rest of one still to come is read as it arrives.
  if (buffer_.size() > 0) {
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more && (ec || parser_->is_header_done())) return onHeader(ec);
  }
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

void connection::dispatch() {
  registry_.settle(this);
  request_ = parser_->release();
  parser_.reset();
  version_ = request_.version();
  keepAlive_ = request_.keep_alive();
  clearHeaders();
  auto req = requestRecord(request_);
  if (!req) return sendPlain(kBadRequest);
  headOnly_ = req->method == "HEAD";
  replied_ = false;
  try {
    handler_(shared_from_this(), std::move(*req));
  } catch (const std::exception&) {
    // Memory or another resource ran out while answering: this request alone
    // is refused and the helper goes on.
    if (!replied_ && !streaming_) sendPlain(kHandlerFailed, keepCors::yes);
  }
  request_ = {};
}

// Answers a request that could not be read whole, when there is anyone to
// answer; the connection ends either way.
void connection::refuseUnreadable(const beast::error_code& ec) {
  if (closed_) return;
  if (auto refusal = refusalFor(ec)) return sendPlain(*refusal);
  close();
}

void connection::sendPlain(const plainReply& reply, keepCors cors) {
  registry_.settle(this);
  // The CORS headers a handler set before it failed stay, so its page can
  // read the refusal.
  std::erase_if(headers_, [cors](const auto& header) {
    return cors == keepCors::no ||
           !(header.first.starts_with("Access-Control-") || header.first == "Vary");
  });
  keepAlive_ = false;
  headOnly_ = false;
  for (const auto& [name, value] : reply.headers()) setHeader(name, value);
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
  explicit outgoing(http::response<http::string_body> r) : res(std::move(r)), sr(res) {}
  http::response<http::string_body> res;
  http::response_serializer<http::string_body> sr;
};

}  // namespace

void connection::writeReply(unsigned status, std::string body) {
  replied_ = true;
  if (closed_) return;
  // One buffer, reused from one request to the next; a reply whose own fields
  // set its framing goes the long way, through the HTTP library's serializer.
  if (!composeReply(out_, status, version_, headers_, body, keepAlive_, headOnly_))
    return writeSerialized(status, std::move(body));
  // Most replies fit the socket's buffer at once: then no deadline is armed.
  beast::error_code ec;
  size_t sent = 0;
  while (!ec && sent < out_.size())
    sent += stream_.socket().write_some(net::buffer(out_) + sent, ec);
  if (ec && ec != net::error::would_block && ec != net::error::try_again) return close();
  // The next request is read at a later turn of the loop, as after a write
  // that waited: read at once, the client has rarely had time to send it, and
  // the read would only find the socket empty.
  if (sent == out_.size()) {
    return net::post(stream_.get_executor(),
                     [self = shared_from_this()] { self->onReplyWritten({}); });
  }
  stream_.expires_after(limits_.writeDeadline);
  net::async_write(stream_, net::buffer(out_) + sent,
                   [self = shared_from_this()](beast::error_code e, size_t) {
                     self->stream_.expires_never();
                     self->onReplyWritten(e);
                   });
}

void connection::writeSerialized(unsigned status, std::string body) {
  auto out = std::make_shared<outgoing>(
      makeReply(status, version_, headers_, std::move(body), keepAlive_));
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
  std::string head = streamHead(version_, headers_);
  streaming_ = true;
  closed_ = true;  // the socket is the stream's now
  registry_.remove(this);
  auto stream = std::make_shared<eventStream>(beast::tcp_stream(stream_.release_socket()),
                                              std::move(head), version_ >= 11, limits_, loop_,
                                              registry_, drain_, std::move(onEnd));
  stream->start();
  return stream;
}

}  // namespace lumora
