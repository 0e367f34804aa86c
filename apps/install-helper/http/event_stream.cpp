#include "http/event_stream.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <charconv>
#include <utility>

namespace lumora {
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// ---- the drain

void streamDrain::wake(std::shared_ptr<eventStream> stream) {
  bool post;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(stream));
    post = !std::exchange(posted_, true);
  }
  if (!post || loop_->post([this] { drain(); })) return;
  // The loop is gone: nothing will turn them.
  std::vector<std::shared_ptr<eventStream>> dropped;
  std::lock_guard lock(mu_);
  dropped.swap(pending_);
  posted_ = false;
}

// Streams woken while this drain runs wait for the next one, so that a stream
// with more to write leaves room for the rest of the loop's work in between;
// and within a drain the loop's other work has a turn after every step,
// however many streams it turns.
void streamDrain::drain() {
  if (next_ == draining_.size()) {
    draining_.clear();
    next_ = 0;
    std::lock_guard lock(mu_);
    draining_.swap(pending_);
    posted_ = false;
  }
  size_t written = 0;
  while (next_ < draining_.size() && written < stepBytes_) {
    written += draining_[next_]->turn();
    draining_[next_++].reset();
  }
  if (next_ < draining_.size()) loop_->post([this] { drain(); });
}

// ---- the stream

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
      head_(std::move(head)),
      room_(limits.streamUnsent) {}

eventStream::~eventStream() {
  // Dropped without being closed only when it was never begun, or its loop
  // went away with handlers of its own still queued; it leaves the registry
  // here.
  if (phase_ != phase::closed) {
    registry_.remove(this);
    registry_.streamClosed();
  }
}

void eventStream::start() {
  registry_.add(this);
  registry_.streamOpened();
  watchForHangup();
}

void eventStream::close() {
  if (phase_ == phase::closed) return;
  const auto self = shared_from_this();  // its `onEnd` may drop the last owner
  phase_ = phase::closed;
  std::deque<streamPiece> dropped;
  {
    std::lock_guard lock(mu_);
    takesNoMore_ = true;
    dropped.swap(queue_);
  }
  replay_.clear();
  registry_.remove(this);
  registry_.streamClosed();
  beast::error_code ec;
  socket_.socket().shutdown(tcp::socket::shutdown_both, ec);
  socket_.socket().close(ec);
  if (auto onEnd = std::exchange(onEnd_, nullptr)) onEnd();
}

void eventStream::begin(std::vector<streamPiece> first) {
  loop_->post([self = shared_from_this(), first = std::move(first)]() mutable {
    self->onBegin(std::move(first));
  });
}

void eventStream::onBegin(std::vector<streamPiece> first) {
  if (phase_ == phase::awaitingBegin) {
    phase_ = phase::streaming;
  } else if (phase_ == phase::clientFinishedBeforeBegin) {
    phase_ = phase::clientFinished;
  } else {
    return;  // begun already, or ended
  }
  replay_ = std::move(first);
  writeSlice();
}

void eventStream::push(streamPiece piece) {
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (takesNoMore_) return;
    if (queue_.size() >= room_) {
      takesNoMore_ = true;  // the loop ends the stream at its next turn
    } else {
      queue_.push_back(std::move(piece));
    }
    post = !std::exchange(wakePosted_, true);
  }
  if (post) wake();
}

void eventStream::wake() { drain_.wake(shared_from_this()); }

size_t eventStream::turn() {
  bool fellBehind;
  {
    std::lock_guard lock(mu_);
    wakePosted_ = false;
    fellBehind = takesNoMore_;
  }
  if (phase_ == phase::closed) return 0;
  if (fellBehind) {
    close();
    return 0;
  }
  // Before its begin a stream writes nothing; a slice waiting for room goes
  // on when the socket takes it.
  if (phase_ == phase::streaming || phase_ == phase::clientFinished) return writeSlice();
  return 0;
}

// The next pieces up to the slice size, the replay's first.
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

// Writes one slice, as far as the socket takes it at once; the rest when the
// socket has room. The next slice comes at a later turn of the loop. Gives
// the slice's size.
size_t eventStream::writeSlice() {
  takeSlice();
  if (slice_.empty()) {
    if (phase_ == phase::clientFinished) close();
    return 0;
  }
  buffers_.clear();
  if (joinSlice()) {
    buffers_.emplace_back(net::buffer(joined_));
  } else {
    frameSlice();
  }
  const size_t bytes = beast::buffer_bytes(buffers_);
  sendSlice(bytes);
  return bytes;
}

// Most slices go whole in one write, the rest in as many as the socket takes.
void eventStream::sendSlice(size_t bytes) {
  beast::error_code ec;
  const size_t first = socket_.socket().write_some(buffers_, ec);
  size_t left = bytes - first;
  if (!ec && left == 0) return sliceWritten();
  beast::buffers_suffix<std::vector<net::const_buffer>> rest(buffers_);
  rest.consume(first);
  while (!ec && left > 0) {
    const size_t n = socket_.socket().write_some(rest, ec);
    rest.consume(n);
    left -= n;
  }
  if (ec && ec != net::error::would_block && ec != net::error::try_again) return close();
  if (left == 0) return sliceWritten();
  // A client that left and reads no more gets what its socket took.
  if (phase_ == phase::clientFinished) return close();
  awaitRoom({rest.begin(), rest.end()});
}

// The slice went at once: the stream comes back at the next drain if it has
// more to write, and otherwise when a piece is pushed.
void eventStream::sliceWritten() {
  head_.clear();
  slice_.clear();
  const bool more = replayAt_ < replay_.size() || phase_ == phase::clientFinished;
  bool wakeNow = false;
  {
    std::lock_guard lock(mu_);
    if (more || !queue_.empty()) wakeNow = !std::exchange(wakePosted_, true);
  }
  if (wakeNow) wake();
}

// The rest of a slice waits for room in the socket, with the write deadline;
// meanwhile the stream holds few pieces more.
void eventStream::awaitRoom(std::vector<net::const_buffer> remaining) {
  phase_ = phase::awaitingRoom;
  {
    std::lock_guard lock(mu_);
    room_ = limits_.streamQueue;
  }
  socket_.expires_after(limits_.writeDeadline);
  net::async_write(socket_, remaining, [self = shared_from_this()](beast::error_code e, size_t) {
    self->socket_.expires_never();
    if (self->phase_ == phase::closed) return;
    if (e) return self->close();
    {
      std::lock_guard lock(self->mu_);
      self->room_ = self->limits_.streamUnsent;
    }
    self->phase_ = self->phase_ == phase::clientFinishedAwaitingRoom ? phase::clientFinished
                                                                     : phase::streaming;
    self->head_.clear();
    self->slice_.clear();
    self->turn();
  });
}

// Reads and drops what a streaming client sends, to learn when it leaves.
void eventStream::watchForHangup() {
  socket_.socket().async_read_some(net::buffer(scratch_),
                                   [self = shared_from_this()](beast::error_code ec, size_t) {
                                     if (self->phase_ == phase::closed) return;
                                     if (ec == net::error::eof) return self->onClientFinished();
                                     if (ec) return self->close();
                                     self->watchForHangup();
                                   });
}

// A client that has sent its last byte still gets what is queued for it, as
// far as its socket takes it without waiting: once the stream is begun, and
// once the slice under way has gone. Until its begin nothing else holds it on
// the loop: a stream never begun ends with its last owner.
void eventStream::onClientFinished() {
  switch (phase_) {
    case phase::awaitingBegin:
      phase_ = phase::clientFinishedBeforeBegin;
      return;
    case phase::awaitingRoom:
      phase_ = phase::clientFinishedAwaitingRoom;
      return;
    case phase::streaming:
      phase_ = phase::clientFinished;
      writeSlice();
      return;
    default:
      return;
  }
}

}  // namespace lumora
