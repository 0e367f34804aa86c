// One HTTP request as the handler sees it, and the two ways of answering it: a
// whole reply, or a reply that becomes an event stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora {

struct httpRequest {
  std::string method;
  std::string path;      // decoded path
  std::string rawQuery;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The transport leaves `headers` empty and lets `header` read its own copy
  // of the request instead, which lasts only while the handler runs: what a
  // handler keeps for later it copies.
  using headerLookup = std::string_view (*)(const void* source, std::string_view name);
  headerLookup lookup = nullptr;
  const void* lookupSource = nullptr;

  // First value of a header, names matched regardless of case; empty if absent.
  std::string header(std::string_view name) const;
  // The same, read in place: valid only while the handler runs.
  std::string_view headerView(std::string_view name) const;
  // First value of a query parameter, decoded; empty if absent.
  std::string queryValue(std::string_view name) const;
};

// Splits a request target into decoded path and raw query. Absolute-form
// targets are reduced to their path; nothing when the target is not a path or
// holds a bad escape.
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target);

bool equalFoldASCII(std::string_view a, std::string_view b);

// One encoded piece of a stream, shared by every stream that sends it.
using streamPiece = std::shared_ptr<const std::string>;

// The body of a streamed reply, sent piece by piece. Safe to use from any
// thread; never waits.
class replyStream {
 public:
  virtual ~replyStream() = default;
  // Pieces pushed before `begin` wait behind `first`; nothing at all (not even
  // the status line) is sent before `begin`, nor while no piece has come.
  // `first` is written a bounded slice per turn of the event loop.
  virtual void begin(std::vector<streamPiece> first) = 0;
  // Queues a piece. A stream whose client cannot keep up (see httpLimits) is
  // ended rather than thinned: its client reconnects and replays.
  virtual void push(streamPiece piece) = 0;
};

// The reply side of one request. Headers are kept in the order they were set.
// The handler may answer from any thread.
class replyWriter {
 public:
  virtual ~replyWriter() = default;

  void setHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // Sends the whole reply: status, headers, body.
  virtual void send(unsigned status, std::string body) = 0;

  // Turns the reply into a stream (status 200 and the headers set so far, sent
  // with the first piece); called by the handler on the event loop. `onEnd`
  // runs once on the event loop when the stream ends (the client left, could
  // not keep up, a write failed or the server stopped), never before the
  // handler has returned. Null when this reply cannot stream.
  virtual bool canStream() const { return false; }
  virtual std::shared_ptr<replyStream> startStream(std::function<void()> /*onEnd*/) {
    return nullptr;
  }

 protected:
  // Forgets the headers set, keeping their storage for the next reply: a
  // writer that answers one request after another allocates none of the
  // same headers again.
  void clearHeaders();

  std::vector<std::pair<std::string, std::string>> headers_;

 private:
  std::vector<std::pair<std::string, std::string>> spare_;  // cleared entries, reused
};

// Called on the event loop for each request read whole; must not block.
using requestHandler =
    std::function<void(const std::shared_ptr<replyWriter>& reply, httpRequest&& request)>;

}  // namespace lumora
