// The HTTP transport's front: one event loop on one thread, with the listener,
// every connection and every stream on it, and the registry of connections;
// start and stop. It knows nothing of what the requests mean: a handler
// answers them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "http/http_limits.h"
#include "http/http_request.h"
#include "http/refusal.h"

namespace lumora {

// The soft descriptor limit raised to the hard one; gives the new soft limit.
// Each connection and stream holds a descriptor (defined in listener.cpp).
size_t raiseDescriptorLimit();

// A listener with its event loop. Stoppable for tests and benchmarks; the
// helper itself serves until the listener fails.
class httpServer {
 public:
  // `cors` gives the CORS header lines for an origin, so that even a client
  // turned away at the connection cap can be answered in a way its page reads.
  httpServer(httpLimits limits, requestHandler handler, corsHeaderLines cors = {});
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
  // Closes the listener, then every connection and stream, and waits for the
  // loop to end.
  void stop();

  // Any thread.
  size_t openConnections() const;
  size_t openStreams() const;
  const httpLimits& limits() const;

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
  std::thread thread_;
};

}  // namespace lumora
