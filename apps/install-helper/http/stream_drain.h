// The streams that have something to write, drained together once per turn of
// the event loop: an event offered to a thousand streams costs one post, not a
// thousand, and each stream is written once per turn.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "http/loop_handle.h"

namespace lumora {

// What the drain turns: a stream with something to write. Loop only.
class drainable {
 public:
  virtual ~drainable() = default;
  virtual void turn() = 0;
};

class streamDrain {
 public:
  explicit streamDrain(std::shared_ptr<loopHandle> loop) : loop_(std::move(loop)) {}
  streamDrain(const streamDrain&) = delete;
  streamDrain& operator=(const streamDrain&) = delete;

  // Any thread: `stream` is turned at the next drain, which is posted unless
  // one already is. False when the loop is gone.
  bool wake(std::shared_ptr<drainable> stream);

 private:
  void drain();

  std::shared_ptr<loopHandle> loop_;
  std::mutex mu_;  // guards pending_ and posted_
  std::vector<std::shared_ptr<drainable>> pending_;
  bool posted_ = false;
  std::vector<std::shared_ptr<drainable>> draining_;  // loop only
};

}  // namespace lumora
