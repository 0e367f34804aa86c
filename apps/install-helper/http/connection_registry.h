// Every open connection of the transport, and the order in which those that
// wait for a request began to wait: the one mechanism behind the request
// deadlines, the room made at the connection cap and the close on stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace lumora {

using steadyClock = std::chrono::steady_clock;
using steadyTime = steadyClock::time_point;

class connectionRegistry;

// What the registry can end: a connection or an event stream. Loop only.
// It carries its own places in the registry's two lists, so that no step of a
// request looks it up or allocates.
class registeredLink {
 public:
  virtual ~registeredLink() = default;
  // Ends it now; it removes itself from the registry.
  virtual void close() = 0;

 private:
  friend class connectionRegistry;
  struct hooks {
    registeredLink* prev = nullptr;
    registeredLink* next = nullptr;
  };
  hooks openHooks_, waitHooks_;
  steadyTime since_{};
  bool isOpen_ = false;
  bool isWaiting_ = false;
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

  size_t size() const { return openCount_; }
  size_t streams() const { return streams_; }
  void streamOpened() { ++streams_; }
  void streamClosed() { --streams_; }

 private:
  // A doubly linked list threaded through the links' own hooks.
  struct chain {
    registeredLink* first = nullptr;
    registeredLink* last = nullptr;
  };
  static void append(chain& list, registeredLink::hooks registeredLink::*hook,
                     registeredLink* link);
  static void unlink(chain& list, registeredLink::hooks registeredLink::*hook,
                     registeredLink* link);
  void stopWaiting(registeredLink* link);

  const std::chrono::milliseconds deadline_;
  chain open_;     // every open link
  chain waiting_;  // those waiting, in the order their phases began: overdue ones first
  std::atomic<size_t> openCount_{0}, streams_{0};  // read from any thread
  std::function<void()> onFirstWaiting_, onLastGone_;
};

}  // namespace lumora
