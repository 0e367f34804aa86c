/*
 * Runs the loop that serves accepted connections and closes those whose deadline has passed. A
 * single alarm follows the registry's nearest deadline: it is armed when the first connection
 * starts waiting, re-armed after it fires, and cancelled when the last one is gone. Shutdown is
 * posted to the loop, so it runs as one of the loop's own handlers.
 */
#include "serving_loop.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "connection.h"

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
      // An exception from a handler leaves io_.run(), so the loop enters it again and the
      // remaining connections go on being served.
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
  std::make_shared<connection>(std::move(socket), limits_, handler_, loop_, registry_, drain_)
      ->start(accepted);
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
