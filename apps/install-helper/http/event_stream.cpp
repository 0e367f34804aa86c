#include "http/event_stream.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <charconv>
#include <cstdio>

namespace lumora {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

eventStream::eventStream(beast::tcp_stream socket, std::string head, bool chunked,
                         const httpLimits& limits, std::shared_ptr<loopHandle> loop,
                         connectionRegistry& registry, streamDrain& drain,
                         std::function<void()> onEnd)
    : socket_(std::move(socket)),
      chunked_(chunked),
      limits_(limits),
      loop_(std::move(loop)),
      registry_(registry),
      drain_(drain),
      onEnd_(std::move(onEnd)),
      head_(std::move(head)) {}

eventStream::~eventStream() {
  // Dropped without being closed only when its loop went away with handlers
  // of its own still queued; it leaves the registry here.
  if (!closed_ && started_) {
    registry_.remove(this);
    registry_.streamClosed();
  }
}

void eventStream::start() {
  started_ = true;
  registry_.add(this);
  registry_.streamOpened();
  beast::error_code ec;
  socket_.socket().non_blocking(true, ec);
  watchForHangup();
}

void eventStream::close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    queue_.clear();
    given_.clear();
  }
  replay_.clear();
  if (started_) {
    registry_.remove(this);
    registry_.streamClosed();
  }
  beast::error_code ec;
  socket_.socket().shutdown(tcp::socket::shutdown_both, ec);
  socket_.socket().close(ec);
  if (auto onEnd = std::move(onEnd_)) onEnd();
}

void eventStream::begin(std::vector<streamPiece> first) {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (ended_ || beginGiven_) return;
    given_ = std::move(first);
    beginGiven_ = true;
    post = !std::exchange(wakePosted_, true);
  }
  if (post) wake();
}

void eventStream::push(streamPiece piece) {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (ended_ || overflowed_) return;
    const size_t limit = blocked_ ? limits_.streamQueue : limits_.streamUnsent;
    if (queue_.size() >= limit) {
      overflowed_ = true;  // the loop ends the stream at its next turn
    } else {
      queue_.push_back(std::move(piece));
    }
    post = !std::exchange(wakePosted_, true);
  }
  if (post) wake();
}

void eventStream::wake() { drain_.wake(shared_from_this()); }

void eventStream::turn() {
  bool overflow;
  {
    std::lock_guard lock(mu_);
    wakePosted_ = false;
    overflow = overflowed_;
    if (beginGiven_ && !began_) {
      replay_ = std::move(given_);
      began_ = true;
    }
  }
  if (closed_) return;
  if (overflow) return close();
  // A client that has sent its last byte before the stream began still gets
  // what it begins with: `begin` wakes the stream again. Should it never come,
  // the stream ends with its last owner, as nothing else holds it after the
  // end was read.
  if (!began_) return;
  writeSlice();
}

// Loop only: the next pieces up to the slice size, the replay's first.
void eventStream::takeSlice() {
  slice_.clear();
  size_t bytes = 0;
  while (replayAt_ < replay_.size() && bytes < limits_.streamSliceBytes) {
    bytes += replay_[replayAt_]->size();
    slice_.push_back(std::move(replay_[replayAt_++]));
  }
  if (replayAt_ == replay_.size()) {
    replay_ = {};
    replayAt_ = 0;
  }
  if (bytes >= limits_.streamSliceBytes) return;
  std::lock_guard lock(mu_);
  while (!queue_.empty() && bytes < limits_.streamSliceBytes) {
    bytes += queue_.front()->size();
    slice_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

// A small slice (the live events of a turn) is copied into one buffer with its
// framing: one plain send, as cheap as the copy. A replay's large slice is
// written from the shared pieces, framed around them.
bool eventStream::joinSlice() {
  constexpr size_t kJoinBytes = 4096;
  size_t bytes = head_.size();
  for (const auto& piece : slice_) bytes += piece->size() + 24;
  if (bytes > kJoinBytes) return false;
  joined_.clear();
  joined_.append(head_);
  for (const auto& piece : slice_) {
    if (piece->empty()) continue;
    if (chunked_) {
      std::array<char, 20> size;
      const char* end =
          std::to_chars(size.data(), size.data() + size.size(), piece->size(), 16).ptr;
      joined_.append(size.data(), static_cast<size_t>(end - size.data())).append("\r\n");
    }
    joined_.append(*piece);
    if (chunked_) joined_.append("\r\n");
  }
  return true;
}

void eventStream::frameSlice() {
  frames_.resize(slice_.size());
  if (!head_.empty()) buffers_.emplace_back(net::buffer(head_));
  for (size_t i = 0; i < slice_.size(); ++i) {
    const std::string& piece = *slice_[i];
    if (piece.empty()) continue;
    if (chunked_) {
      auto& frame = frames_[i];
      char* end =
          std::to_chars(frame.data(), frame.data() + frame.size() - 2, piece.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      buffers_.emplace_back(net::buffer(frame.data(), static_cast<size_t>(end - frame.data())));
    }
    buffers_.emplace_back(net::buffer(piece));
    if (chunked_) buffers_.emplace_back(net::buffer("\r\n", 2));
  }
}

// Loop only: writes one slice, as far as the socket takes it at once; the rest
// when the socket has room. The next slice comes at a later turn of the loop.
void eventStream::writeSlice() {
  if (closed_ || writing_) return;
  takeSlice();
  if (slice_.empty()) {
    if (hungUp_) close();
    return;
  }
  buffers_.clear();
  if (joinSlice()) {
    buffers_.emplace_back(net::buffer(joined_));
  } else {
    frameSlice();
  }
  // Most slices go whole in one write, the rest in as many as the socket takes.
  beast::error_code ec;
  const size_t total = beast::buffer_bytes(buffers_);
  const size_t first = socket_.socket().write_some(buffers_, ec);
  if (!ec && first == total) return sliceWritten();
  beast::buffers_suffix<std::vector<net::const_buffer>> rest(buffers_);
  rest.consume(first);
  while (!ec && beast::buffer_bytes(rest) > 0) {
    const size_t n = socket_.socket().write_some(rest, ec);
    if (ec) break;
    rest.consume(n);
  }
  if (ec && ec != net::error::would_block && ec != net::error::try_again) return close();
  if (beast::buffer_bytes(rest) == 0) return sliceWritten();
  writing_ = true;
  if (hungUp_) return close();  // a client that left and reads no more gets what its socket took
  {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  std::vector<net::const_buffer> remaining(rest.begin(), rest.end());
  socket_.expires_after(limits_.writeDeadline);
  net::async_write(socket_, remaining, [self = shared_from_this()](beast::error_code e, size_t) {
    self->socket_.expires_never();
    if (e) return self->close();
    {
      std::lock_guard lock(self->mu_);
      self->blocked_ = false;
    }
    self->finishSlice();
  });
}

// The slice went at once: the stream comes back at the next drain if it has
// more to write, and otherwise when a piece is pushed.
void eventStream::sliceWritten() {
  head_.clear();
  slice_.clear();
  const bool more = replayAt_ < replay_.size() || hungUp_;
  bool wakeNow = false;
  {
    std::lock_guard lock(mu_);
    if (more || !queue_.empty()) wakeNow = !std::exchange(wakePosted_, true);
  }
  if (wakeNow) wake();
}

void eventStream::finishSlice() {
  writing_ = false;
  if (closed_) return;
  head_.clear();
  slice_.clear();
  turn();
}

// Reads and drops what a streaming client sends, to learn when it leaves. A
// client that has sent its last byte still gets what is queued for it, as far
// as its socket takes it without waiting.
void eventStream::watchForHangup() {
  socket_.socket().async_read_some(net::buffer(scratch_),
                                   [self = shared_from_this()](beast::error_code ec, size_t) {
                                     if (self->closed_) return;
                                     if (ec == net::error::eof) {
                                       self->hungUp_ = true;
                                       if (!self->writing_) self->turn();
                                       return;
                                     }
                                     if (ec) return self->close();
                                     self->watchForHangup();
                                   });
}

}  // namespace lumora
