// Lets other threads post to the event loop for as long as it runs: a worker
// that answers after the server stopped posts nowhere. It holds no lock while
// it posts: a count of the posts under way, which `detach` waits out.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <utility>

namespace lumora {

class loopHandle {
 public:
  explicit loopHandle(boost::asio::io_context& io) : io_(io) {}

  // Runs `f` on the loop later; false when the loop is gone.
  template <class F>
  bool post(F&& f) {
    const user use(*this);
    if (!use.admitted) return false;
    boost::asio::post(io_, std::forward<F>(f));
    return true;
  }
  // Whether the caller runs on the loop.
  bool onLoop() {
    const user use(*this);
    return use.admitted && io_.get_executor().running_in_this_thread();
  }
  // After this nothing more is posted; returns once no post is under way.
  void detach() {
    detached_ = true;
    while (users_ != 0) std::this_thread::yield();
  }

 private:
  struct user {
    explicit user(loopHandle& h) : handle(h) {
      ++handle.users_;
      admitted = !handle.detached_;
    }
    ~user() { --handle.users_; }
    loopHandle& handle;
    bool admitted;
  };

  boost::asio::io_context& io_;
  std::atomic<size_t> users_{0};
  std::atomic<bool> detached_{false};
};

}  // namespace lumora
