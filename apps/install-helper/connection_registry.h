// Every open connection of the transport, and the order in which those that
// wait for a request began to wait: the one mechanism behind the request
// deadlines, the room made at the connection cap and the close on stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>

namespace lumora {

using steadyClock = std::chrono::steady_clock;
using steadyTime = steadyClock::time_point;

// What the registry can end: a connection or an event stream. Loop only.
class registeredLink {
 public:
  virtual ~registeredLink() = default;
  // Ends it now; it removes itself from the registry.
  virtual void close() = 0;
};

// Loop only, but for the counts.
class connectionRegistry {
 public:
  explicit connectionRegistry(std::chrono::milliseconds deadline) : deadline_(deadline) {}
  connectionRegistry(const connectionRegistry&) = delete;
  connectionRegistry& operator=(const connectionRegistry&) = delete;

  void add(registeredLink* link);
  void remove(registeredLink* link);
  // Starts a phase: the link must be done with it (settle) within the
  // deadline from `now`, or it is closed. A link waits in one phase at most.
  void await(registeredLink* link, steadyTime now = steadyClock::now());
  void settle(registeredLink* link);
  // Runs when a link begins to wait while none did; nothing else is armed
  // while no link waits.
  void onFirstWaiting(std::function<void()> hook) { onFirstWaiting_ = std::move(hook); }
  // Runs when the last open link has gone.
  void onLastGone(std::function<void()> hook) { onLastGone_ = std::move(hook); }
  // When the phase of the link waiting longest ends; nothing when none waits.
  std::optional<steadyTime> nextDeadline() const;

  // Closes the link that has waited longest; false when none waits.
  bool closeLongestWaiting();
  // Closes every link whose phase is overdue at `now`.
  void closeOverdue(steadyTime now);
  void closeAll();

  size_t size() const { return open_; }
  size_t streams() const { return streams_; }
  void streamOpened() { ++streams_; }
  void streamClosed() { --streams_; }

 private:
  struct waiter {
    registeredLink* link;
    steadyTime since;
  };
  using place = std::list<waiter>::iterator;
  // Moves a link into the waiting order and out of it: a connection waits
  // twice per request, so the list's nodes are kept for reuse, a few of them.
  place startWaiting(registeredLink* link, steadyTime now);
  void stopWaiting(place where);
  const std::chrono::milliseconds deadline_;
  // Every open link, with its place in `waiting_` (its end when not waiting).
  std::unordered_map<registeredLink*, std::list<waiter>::iterator> links_;
  std::list<waiter> waiting_;  // in the order their phases began, so overdue ones first
  std::list<waiter> spare_;    // nodes to reuse
  std::atomic<size_t> open_{0}, streams_{0};
  std::function<void()> onFirstWaiting_, onLastGone_;
};

}  // namespace lumora
