// A streamed reply on a socket handed over by its connection: the status line
// and headers, then pieces, chunk-framed for HTTP/1.1. The replay given at the
// start and the pieces pushed later are references to shared, already encoded
// pieces; the loop writes them a bounded slice per turn. A stream that cannot
// keep up is ended, never thinned.
#pragma once

#include <array>
#include <boost/beast/core/tcp_stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/connection_registry.h"
#include "http/http_limits.h"
#include "http/http_request.h"
#include "http/loop_handle.h"
#include "http/stream_drain.h"

namespace lumora {

// Where a connection's socket goes when its reply becomes an event stream:
// the loop that serves the streams.
class streamHome {
 public:
  virtual ~streamHome() = default;
  // Any thread: a stream of this loop's on `socket`, started on the loop.
  // Null when the loop is gone.
  virtual std::shared_ptr<replyStream> adopt(boost::asio::ip::tcp::socket socket, std::string head,
                                             bool chunked, std::function<void()> onEnd) = 0;
};

class eventStream : public replyStream,
                    public registeredLink,
                    public drainable,
                    public std::enable_shared_from_this<eventStream> {
 public:
  // `head` is the status line and headers; `chunked` frames every piece.
  eventStream(boost::beast::tcp_stream socket, std::string head, bool chunked,
              const httpLimits& limits, std::shared_ptr<loopHandle> loop,
              connectionRegistry& registry, streamDrain& drain, std::function<void()> onEnd);
  ~eventStream() override;

  // Loop only: registers the stream and watches for the client leaving.
  void start();
  void close() override;  // loop only

  void begin(std::vector<streamPiece> first) override;
  void push(streamPiece piece) override;

  // Loop only: takes what was given, ends a stream that fell behind, and
  // writes the next slice unless one is under way.
  void turn() override;

 private:
  void wake();
  void takeSlice();
  void writeSlice();
  bool joinSlice();
  void frameSlice();
  void sliceWritten();
  void finishSlice();
  void watchForHangup();

  boost::beast::tcp_stream socket_;
  const bool chunked_;
  const httpLimits& limits_;
  std::shared_ptr<loopHandle> loop_;
  connectionRegistry& registry_;
  streamDrain& drain_;
  std::function<void()> onEnd_;

  // Loop only.
  std::string head_;  // until sent
  std::vector<streamPiece> replay_;
  size_t replayAt_ = 0;
  bool began_ = false;
  std::vector<streamPiece> slice_;  // being written
  std::vector<std::array<char, 20>> frames_;
  std::string joined_;  // a small slice with its framing, its capacity kept
  std::vector<boost::asio::const_buffer> buffers_;
  std::array<char, 256> scratch_{};
  bool writing_ = false;
  bool hungUp_ = false;
  bool closed_ = false;
  bool started_ = false;  // in the registry

  std::mutex mu_;  // guards everything below
  std::vector<streamPiece> given_;
  bool beginGiven_ = false;
  std::deque<streamPiece> queue_;
  bool blocked_ = false;  // the socket did not take the last slice at once
  bool wakePosted_ = false;
  bool overflowed_ = false;
  bool ended_ = false;
};

}  // namespace lumora
