// Lets other threads post to the event loop for as long as it runs: a worker
// that answers after the server stopped posts nowhere. Its lock is never held
// with another: callers decide under their own lock, release it, then post.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <utility>

namespace lumora {

class loopHandle {
 public:
  explicit loopHandle(boost::asio::io_context& io) : io_(&io) {}

  // Runs `f` on the loop later; false when the loop is gone.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(mu_);
    if (!io_) return false;
    boost::asio::post(*io_, std::forward<F>(f));
    return true;
  }
  // Whether the caller runs on the loop.
  bool onLoop() {
    std::lock_guard lock(mu_);
    return io_ && io_->get_executor().running_in_this_thread();
  }
  // After this nothing more is posted.
  void detach() {
    std::lock_guard lock(mu_);
    io_ = nullptr;
  }

 private:
  std::mutex mu_;  // guards io_
  boost::asio::io_context* io_;
};

}  // namespace lumora
