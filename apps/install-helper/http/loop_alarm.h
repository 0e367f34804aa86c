// One alarm on the event loop that, called off, leaves nothing armed. The
// loop's own timers keep it waking every few minutes once any has run; the
// deadlines of waiting connections ring this alarm instead, so that a helper
// with no connection open is never woken.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>

namespace lumora {

// Loop only.
class loopAlarm {
 public:
  explicit loopAlarm(boost::asio::io_context& io);
  loopAlarm(const loopAlarm&) = delete;
  loopAlarm& operator=(const loopAlarm&) = delete;

  // Rings once at `when` (on the steady clock), in place of any earlier setting.
  void set(std::chrono::steady_clock::time_point when, std::function<void()> ring);
  // Calls the alarm off: nothing rings, nothing wakes the loop.
  void cancel();
  bool armed() const { return armed_; }
  // Closes it for good; a pending wait ends without ringing.
  void close();

 private:
  void wait();

  boost::asio::posix::stream_descriptor fd_;
  std::function<void()> ring_;
  bool armed_ = false;
  bool waiting_ = false;
};

}  // namespace lumora
