// The HTTP transport: a listener, its connections, request reading with a
// deadline, reply writing and streamed replies, all on one event loop. It
// knows nothing of what the requests mean: a handler answers them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "models.h"

namespace boost::asio {
class io_context;
}

namespace lumora {

struct httpRequest {
  std::string method;
  std::string path;      // decoded path
  std::string rawQuery;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, names matched regardless of case; empty if absent.
  std::string header(std::string_view name) const;
  // First value of a query parameter, decoded; empty if absent.
  std::string queryValue(std::string_view name) const;
};

// The body of a streamed reply, sent piece by piece. Safe to use from any
// thread; never waits.
class replyStream {
 public:
  virtual ~replyStream() = default;
  // Pieces pushed before `begin` wait behind `first`; nothing at all (not even
  // the status line) is sent before `begin`, nor while no piece has come.
  virtual void begin(std::vector<std::shared_ptr<const std::string>> first) = 0;
  // Sends a piece at once, as far as the socket takes it. Pieces the socket
  // could not take wait, up to the stream queue limit; past it a piece is
  // dropped, as it is once the client has gone.
  virtual void push(std::shared_ptr<const std::string> piece) = 0;
};

// The reply side of one request. Headers are kept in the order they were set.
// The handler may answer from any thread.
class replyWriter {
 public:
  virtual ~replyWriter() = default;

  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // Sends the whole reply: status, headers, body.
  virtual void send(unsigned status, std::string body) = 0;

  // Turns the reply into a stream (status 200 and the headers set so far, sent
  // with the first piece). `onEnd` runs once on the event loop when the stream
  // ends: the client left, a write failed or the server stopped. Null when
  // this reply cannot stream.
  virtual bool canStream() const { return false; }
  virtual std::shared_ptr<replyStream> startStream(std::function<void()> /*onEnd*/) {
    return nullptr;
  }

 protected:
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Called on the event loop for each request read whole; must not block.
using requestHandler =
    std::function<void(const std::shared_ptr<replyWriter>& reply, httpRequest&& request)>;

// The transport's limits. The defaults are what the helper runs with.
struct httpLimits {
  // Headers and body of a request must arrive within this time, counted from
  // the moment the connection waits for it (idle keep-alive included). Lifted
  // before the handler runs, so neither a long scan nor a stream is cut off.
  std::chrono::milliseconds requestDeadline{10'000};
  // A reply or stream write that the client does not take within this time
  // ends the connection.
  std::chrono::milliseconds writeDeadline{60'000};
  size_t headerBytes = 64 * 1024;
  size_t bodyBytes = 1024 * 1024;
  // Open connections at most; lowered at start to the descriptor limit less
  // `descriptorReserve`. At the cap the connection idle the longest (waiting
  // for a request; never a stream or a request being served) is closed to make
  // room; when none is idle, the new one gets 503 and is closed.
  size_t maxConnections = 16'384;
  size_t descriptorReserve = 128;
  // Pieces a stream holds while its socket takes nothing more.
  size_t streamQueue = 16;
  // Pieces a stream holds before the loop has had a turn to write them; a
  // bound on memory only, far above any burst.
  size_t streamUnsent = 4'096;
};

// A few threads for work that blocks (probes, keyring calls), started when
// needed and ended after `linger` without work. Work beyond `queue` waiting
// items is refused, as is all work when not even one thread can be started.
class blockingPool {
 public:
  blockingPool(size_t threads, size_t queue,
               std::chrono::milliseconds linger = std::chrono::seconds(5));
  ~blockingPool();
  blockingPool(const blockingPool&) = delete;
  blockingPool& operator=(const blockingPool&) = delete;

  bool submit(std::function<void()> work);

 private:
  void loop();

  const size_t maxThreads_, maxQueue_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;                  // guards queue_, threads_, idle_ and stopping_
  std::condition_variable cv_;     // work or stopping
  std::condition_variable ended_;  // a thread ended
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;  // running, detached
  size_t idle_ = 0;
  bool stopping_ = false;
};

// A listener with its event loop. Stoppable for tests and benchmarks; the
// helper itself serves until the listener fails.
class httpServer {
 public:
  httpServer(httpLimits limits, requestHandler handler);
  ~httpServer();  // stops
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  // Opens the listener at "host:port" (empty host: every interface).
  Status listen(const std::string& addr);
  unsigned short port() const;
  // Serves on the calling thread until the listener fails; gives its error.
  Status run();
  // Serves on a thread of its own, until `stop`.
  Status start();
  // Closes the listener and every connection and waits for the loop to end.
  void stop();

  size_t openConnections() const;
  size_t openStreams() const;
  const httpLimits& limits() const;

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
  std::thread thread_;
};

// The soft descriptor limit raised to the hard one; gives the new soft limit.
size_t raiseDescriptorLimit();

// Splits a listen address "host:port"; the host may be empty or bracketed,
// the port is a number from 0 to 65535 or a service name.
Result<std::pair<std::string, std::string>> splitListenAddress(const std::string& addr);

}  // namespace lumora
