#include "http/serving_loop.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "base/fd.h"
#include "http/connection.h"

namespace lumora {
namespace net = boost::asio;
using tcp = net::ip::tcp;

servingLoop::servingLoop(const httpLimits& limits, const requestHandler& handler)
    : limits_(limits), handler_(handler), registry_(limits.requestDeadline) {
  registry_.onFirstWaiting([this] { armSweep(); });
  registry_.onLastGone([this] {
    if (!stopping_) sweep_.cancel();  // when stopping, the alarm may be gone already
  });
}

void servingLoop::run(const std::function<void()>& onError) {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception&) {
      if (!stopping_ && onError) onError();
    }
  }
}

void servingLoop::stop() {
  net::post(io_, [this] {
    closeAll();
    // The failed operations of the closed connections run first.
    net::post(io_, [this] { io_.stop(); });
  });
}

void servingLoop::serve(tcp::socket socket, steadyTime accepted) {
  if (stopping_) return;  // handed over as the loop closed: the client sees its end
  std::make_shared<connection>(std::move(socket), limits_, handler_, loop_, registry_, *streams_)
      ->start(accepted);
}

bool servingLoop::holds(tcp::socket& socket) const {
  return &net::query(socket.get_executor(), net::execution::context) == &io_;
}

std::optional<tcp::socket> servingLoop::take(tcp::socket socket) {
  if (holds(socket)) return socket;
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;  // the client is gone already
  uniqueFd fd(socket.release(ec));
  if (ec) return std::nullopt;
  tcp::socket moved(io_);
  moved.assign(protocol, fd.get(), ec);
  if (ec) return std::nullopt;
  fd.release();  // the socket's now
  return moved;
}

// A socket of another loop's is moved onto this one, and the stream starts
// when this loop next turns: before anything it is given is written, as that
// too goes through this loop.
std::shared_ptr<replyStream> servingLoop::adopt(tcp::socket socket, std::string head, bool chunked,
                                                std::function<void()> onEnd) {
  const bool here = holds(socket);
  auto moved = take(std::move(socket));
  if (!moved) return nullptr;
  auto stream =
      std::make_shared<eventStream>(boost::beast::tcp_stream(std::move(*moved)), std::move(head),
                                    chunked, limits_, loop_, registry_, drain_, std::move(onEnd));
  if (here) {
    startStream(stream);
  } else if (!loop_->post([this, stream] { startStream(stream); })) {
    return nullptr;
  }
  return stream;
}

void servingLoop::startStream(const std::shared_ptr<eventStream>& stream) {
  if (stopping_) return stream->close();  // adopted as the loop closed: it ends at once
  stream->start();
}

void servingLoop::closeAll() {
  stopping_ = true;
  work_.reset();
  sweep_.close();
  registry_.closeAll();
}

void servingLoop::armSweep() {
  if (sweep_.armed() || stopping_) return;
  const auto next = registry_.nextDeadline();
  if (!next) return;
  sweep_.set(*next, [this] {
    if (stopping_) return;
    registry_.closeOverdue(steadyClock::now());
    armSweep();
  });
}

}  // namespace lumora
