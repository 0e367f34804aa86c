/*
 * Turns a kernel timer descriptor into a single alarm on the event loop. `set` and `cancel` only
 * reprogram the timer, while one readiness wait stays pending beneath them and is renewed after
 * each wake-up until `close`. `armed_` says whether a ring is due, `waiting_` whether that wait is
 * outstanding.
 */
#include "http/loop_alarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace lumora {
namespace {

int newTimer() {
  const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  return fd;
}

// The steady clock is the monotonic one; a zero time would disarm the timer.
itimerspec at(std::chrono::steady_clock::time_point when) {
  using namespace std::chrono;
  const auto ns =
      std::max<nanoseconds::rep>(1, duration_cast<nanoseconds>(when.time_since_epoch()).count());
  itimerspec expiry{};
  // Whole seconds and the remainder: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  expiry.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  expiry.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return expiry;
}

}  // namespace

loopAlarm::loopAlarm(boost::asio::io_context& io) : fd_(io, newTimer()) {}

void loopAlarm::set(std::chrono::steady_clock::time_point when, std::function<void()> ring) {
  ring_ = std::move(ring);
  const itimerspec expiry = at(when);
  ::timerfd_settime(fd_.native_handle(), TFD_TIMER_ABSTIME, &expiry, nullptr);
  armed_ = true;
  if (!waiting_) wait();
}

void loopAlarm::cancel() {
  if (!armed_) return;
  const itimerspec off{};
  ::timerfd_settime(fd_.native_handle(), 0, &off, nullptr);
  armed_ = false;
}

void loopAlarm::close() {
  armed_ = false;
  boost::system::error_code ec;
  fd_.close(ec);
}

// The wait stays pending while the alarm is off: an unarmed timer never
// becomes readable.
void loopAlarm::wait() {
  waiting_ = true;
  fd_.async_wait(
      boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
        waiting_ = false;
        if (ec) return;
        std::uint64_t expirations;
        // Reading clears the readiness. It fails when the timer was reprogrammed after the wake-up
        // and has not expired since, so a stale wake-up does not ring.
        const bool rang =
            ::read(fd_.native_handle(), &expirations, sizeof expirations) == sizeof expirations;
        if (armed_ && rang) {
          armed_ = false;
          // Runs a copy, because the callback may call `set` and replace `ring_` while it is
          // running.
          if (auto ring = ring_) ring();
        }
        // The callback may already have started a new wait through `set`, or closed the alarm.
        if (!waiting_ && fd_.is_open()) wait();
      });
}

}  // namespace lumora
