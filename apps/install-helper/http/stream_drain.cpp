#include "http/stream_drain.h"

namespace lumora {

bool streamDrain::wake(std::shared_ptr<drainable> stream) {
  bool post;
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(stream));
    post = !std::exchange(posted_, true);
  }
  if (!post) return true;
  if (loop_->post([this] { drain(); })) return true;
  std::lock_guard lock(mu_);
  pending_.clear();
  posted_ = false;
  return false;
}

// Streams woken while this drain runs wait for the next one, so that a stream
// with more to write leaves room for the rest of the loop's work in between.
void streamDrain::drain() {
  {
    std::lock_guard lock(mu_);
    draining_.swap(pending_);
    posted_ = false;
  }
  for (const auto& stream : draining_) stream->turn();
  draining_.clear();
}

}  // namespace lumora
