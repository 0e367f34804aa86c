// A streamed reply on the socket of the connection it was: the status line and
// headers, then pieces, chunk-framed for HTTP/1.1. The replay given at the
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

namespace lumora {

class eventStream;

// The streams with something to write, turned together once per turn of the
// event loop: an event offered to a thousand streams costs one post, not a
// thousand, and each stream is written once per turn.
class streamDrain {
 public:
  // `stepBytes`: what one step of a drain writes before the loop's other work
  // has a turn (a slice of a replay, or a live event to many streams).
  streamDrain(std::shared_ptr<loopHandle> loop, size_t stepBytes)
      : loop_(std::move(loop)), stepBytes_(stepBytes) {}
  streamDrain(const streamDrain&) = delete;
  streamDrain& operator=(const streamDrain&) = delete;

  // Any thread: `stream` is turned at the next drain, which is posted unless
  // one already is.
  void wake(std::shared_ptr<eventStream> stream);

 private:
  void drain();

  std::shared_ptr<loopHandle> loop_;
  const size_t stepBytes_;
  std::mutex mu_;  // guards pending_ and posted_
  std::vector<std::shared_ptr<eventStream>> pending_;
  bool posted_ = false;
  // Loop only: the streams of the drain under way, and the next to turn.
  std::vector<std::shared_ptr<eventStream>> draining_;
  size_t next_ = 0;
};

// Made, begun and ended on the event loop; only `begin` and `push` come from
// other threads, and they hand in what they bring by posting and through the
// queue.
class eventStream : public replyStream,
                    public registeredLink,
                    public std::enable_shared_from_this<eventStream> {
 public:
  // `head` is the status line and headers; `chunked` frames every piece.
  eventStream(boost::beast::tcp_stream socket, std::string head, bool chunked,
              const httpLimits& limits, std::shared_ptr<loopHandle> loop,
              connectionRegistry& registry, streamDrain& drain, std::function<void()> onEnd);
  ~eventStream() override;

  // Loop only: registers the stream and watches for the client leaving, at
  // once on being made.
  void start();
  // Loop only: ends it, runs its `onEnd`.
  void close() override;

  void begin(std::vector<streamPiece> first) override;
  void push(streamPiece piece) override;

  // Loop only: ends a stream that fell behind, and writes the next slice
  // unless one waits for room. Gives the bytes of the slice.
  size_t turn();

 private:
  // Where the stream is in its life; loop only. A client that has sent its
  // end gets what is queued as far as its socket takes it at once, and then
  // the stream ends.
  enum class phase {
    awaitingBegin,               // registered; nothing is written before `begin`
    streaming,                   // writes what it is given, a slice per turn
    awaitingRoom,                // a slice waits for room in the socket
    clientFinished,              // the client sent its end
    clientFinishedBeforeBegin,   // the same, to be begun yet
    clientFinishedAwaitingRoom,  // the same, with a slice waiting for room
    closed,
  };

  void onBegin(std::vector<streamPiece> first);
  void wake();
  void takeSlice();
  size_t writeSlice();
  void sendSlice(size_t bytes);
  bool joinSlice();
  void frameSlice();
  void sliceWritten();
  void awaitRoom(std::vector<boost::asio::const_buffer> remaining);
  void watchForHangup();
  void onClientFinished();

  boost::beast::tcp_stream socket_;
  const bool chunked_;
  const httpLimits& limits_;
  std::shared_ptr<loopHandle> loop_;
  connectionRegistry& registry_;
  streamDrain& drain_;
  std::function<void()> onEnd_;

  // Loop only.
  phase phase_ = phase::awaitingBegin;
  std::string head_;  // until sent
  std::vector<streamPiece> replay_;
  size_t replayAt_ = 0;
  std::vector<streamPiece> slice_;  // being written
  std::vector<std::array<char, 20>> frames_;
  std::string joined_;  // a small slice with its framing, its capacity kept
  std::vector<boost::asio::const_buffer> buffers_;
  std::array<char, 256> scratch_{};

  // What other threads hand in.
  std::mutex mu_;  // guards everything below
  std::deque<streamPiece> queue_;
  // Pieces the queue holds at most: more while the socket takes what is
  // written at once, fewer while a slice waits for room.
  size_t room_;
  // A piece found no room, or the stream ended: it takes no more, and its
  // next turn ends it.
  bool takesNoMore_ = false;
  bool wakePosted_ = false;
};

}  // namespace lumora
