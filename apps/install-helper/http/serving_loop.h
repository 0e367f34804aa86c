// One event loop of the transport and all that lives on it: the connections
// and streams it serves, the registry that keeps their deadlines, the alarm
// that rings for those, and the drain of its streams. The server runs one loop
// per core it may use; a connection stays on the loop that took it, and so
// does the stream it becomes.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "http/connection_registry.h"
#include "http/event_stream.h"
#include "http/http_limits.h"
#include "http/http_request.h"
#include "http/loop_alarm.h"
#include "http/loop_handle.h"
#include "http/stream_drain.h"

namespace lumora {

class servingLoop : public streamHome {
 public:
  servingLoop(const httpLimits& limits, const requestHandler& handler);
  servingLoop(const servingLoop&) = delete;
  servingLoop& operator=(const servingLoop&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Runs `f` on the loop later; false when the loop is gone. Any thread.
  template <class F>
  bool post(F&& f) {
    return loop_->post(std::forward<F>(f));
  }
  // Keeps `run` going while the loop has nothing to wait for: a loop without
  // the listener. Before `run`.
  void keepRunning() { work_.emplace(io_.get_executor()); }
  // Serves on the calling thread until stopped. A handler that runs out of
  // memory loses its one operation (its connection ends), `onError` runs and
  // the loop goes on.
  void run(const std::function<void()>& onError);
  // Closes every connection and stream, then ends `run`. Any thread.
  void stop();
  // After `run` has ended for good: nothing more is posted to the loop.
  void detach() { loop_->detach(); }

  // The loop whose streams this loop's connections become: every stream on
  // one loop, so that an event reaches all its streams in one turn. Itself
  // unless set, before `run`.
  void sendStreamsTo(streamHome& home) { streams_ = &home; }
  std::shared_ptr<replyStream> adopt(boost::asio::ip::tcp::socket socket, std::string head,
                                     bool chunked, std::function<void()> onEnd) override;

  // Whether `socket` is served by this loop.
  bool holds(boost::asio::ip::tcp::socket& socket) const;
  // `socket` on this loop: moved here, descriptor and all, when another loop
  // serves it. Nothing when it cannot be moved; it is closed then. Any thread.
  std::optional<boost::asio::ip::tcp::socket> take(boost::asio::ip::tcp::socket socket);

  // Loop only (or with the loop not running). `accepted`: when the listener
  // took the client.
  void serve(boost::asio::ip::tcp::socket socket, steadyTime accepted);
  // Closes the connection waiting longest for a request; false when none waits.
  bool makeRoom() { return registry_.closeLongestWaiting(); }
  void closeAll();

  // Any thread.
  size_t connections() const { return registry_.size(); }
  size_t streams() const { return registry_.streams(); }
  std::optional<steadyTime> longestWaitingSince() const { return registry_.longestWaitingSince(); }

 private:
  // Wakes when the phase of the connection waiting longest ends; with none
  // waiting the loop has nothing to wake for.
  void armSweep();
  void startStream(const std::shared_ptr<eventStream>& stream);

  const httpLimits& limits_;
  const requestHandler& handler_;
  // Before the loop, so that it outlives the connections its queued handlers
  // still hold.
  connectionRegistry registry_;
  boost::asio::io_context io_{1};
  std::shared_ptr<loopHandle> loop_ = std::make_shared<loopHandle>(io_);
  streamDrain drain_{loop_};  // the streams with something to write
  loopAlarm sweep_{io_};      // armed only while a connection waits
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  streamHome* streams_ = this;
  bool stopping_ = false;
};

}  // namespace lumora
