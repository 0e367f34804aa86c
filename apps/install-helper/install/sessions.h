// Per-tab tokens, install sessions with their event backlog, and the fan-out of
// events to the open event streams.
#pragma once

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state/models.h"

namespace lumora {

// Lowercase hex of `bytes` bytes from the kernel's random source. A failing
// random source ends the process at once: no token is ever made from less.
std::string randomToken(size_t bytes);

using wallClock = std::function<std::chrono::system_clock::time_point()>;

// What the token store may hold. The oldest token gives way to a new one at
// the cap: a page that asks for a token and is refused is worse off than a
// token nobody presents any more.
struct tokenLimits {
  std::chrono::minutes lifetime{30};
  size_t maxTokens = 50'000;  // about 7 MB
};

// Per-tab tokens, valid 30 minutes after issue, held only in memory. Expired
// tokens are swept in expiry order on every issue. At the cap the oldest token
// never presented gives way first, so that a flood of health calls cannot
// push out the tokens of tabs that use theirs; only when every token has been
// presented does the oldest of those go.
class sessionTokenStore {
 public:
  explicit sessionTokenStore(wallClock now = std::chrono::system_clock::now,
                             tokenLimits limits = {});

  std::string issue();
  bool isValid(const std::string& token);
  size_t size();

  static constexpr size_t kTokenBytes = 18;
  using tokenKey = std::array<unsigned char, kTokenBytes>;

 private:
  // A token's random bytes are evenly spread: the first of them are its hash,
  // used as it is.
  struct keyHash {
    using is_avalanching = void;
    size_t operator()(const tokenKey& key) const noexcept;
  };
  // One issued token, in the order of issue; `live` until it expires, gives
  // way or is found expired.
  struct issued {
    tokenKey key;
    std::chrono::system_clock::time_point expiry;
    bool presented = false;  // found valid at least once
    bool live = true;
  };

  void sweep(std::chrono::system_clock::time_point now);
  // The oldest token that was never presented, or failing that the oldest.
  void evictOne();
  void drop(issued& entry);
  issued* entryAt(uint64_t seq);
  void compact();

  wallClock now_;
  const tokenLimits limits_;
  std::mutex mu_;  // guards everything below
  // Every token by its bytes, with its number in the order of issue: one
  // open-addressed table, so that a lookup at the cap costs one cache miss.
  boost::unordered_flat_map<tokenKey, uint64_t, keyHash> tokens_;
  // Tokens in the order they were issued, so in expiry order while the clock
  // runs forward; `order_[i]` has the number `first_ + i`.
  std::deque<issued> order_;
  uint64_t first_ = 0;
  // The numbers of tokens not yet presented, oldest first; those since
  // presented or gone are skipped.
  std::deque<uint64_t> unpresented_;
};

// One event on the wire of an event stream: "id: ", its position in the
// session (the first event is 1), a line feed, "data: ", its JSON, two line
// feeds. Made once per event, when it is emitted, and shared by the backlog
// and every stream.
std::string sseWire(const installEvent& event, size_t position);
using eventWire = std::shared_ptr<const std::string>;

// A live reader of a session's events: an open event stream.
class eventSubscriber {
 public:
  virtual ~eventSubscriber() = default;
  // Called in emission order, with no lock held; must never wait.
  virtual void offer(const eventWire& wire) = 0;
};

// One install run: its tab's token, its target and every event it emitted.
class installSession {
 public:
  installSession(std::string token, std::string targetIP, wallClock now);

  const std::string& id() const { return id_; }
  const std::string& targetIP() const { return targetIP_; }
  installResponse response() const { return {id_}; }
  bool isAuthorized(std::string_view token) const { return token == token_; }

  void emitStage(const std::string& stage, const std::string& state, const std::string& message,
                 const std::string& code = {}, std::vector<checklistItem> checklist = {});
  void emitLog(const std::string& stage, const std::string& chunk);

  std::vector<installEvent> snapshot();
  // The backlog's encoded events after the first `seen` (a stream resumed
  // after the event with that id; 0: all of them), and the subscriber
  // registered to be offered every later one, taken at once so that no event
  // falls between the two. The events are shared, not copied.
  std::vector<eventWire> replayAndSubscribe(const std::shared_ptr<eventSubscriber>& subscriber,
                                            size_t seen = 0);
  void unsubscribe(const std::shared_ptr<eventSubscriber>& subscriber);
  size_t subscriberCount();

  // The run's task marks its end; a session is kept for replay only while it
  // runs, has a stream open, or ended recently.
  void markEnded();
  std::optional<std::chrono::system_clock::time_point> endedAt();

 private:
  void emit(installEvent event);

  const std::string id_;
  const std::string token_;
  const std::string targetIP_;
  wallClock now_;
  std::mutex mu_;                      // guards backlog_, wires_, subs_, offered_ and endedAt_
  std::condition_variable offeredCv_;  // offered_ moved on
  std::vector<installEvent> backlog_;
  std::vector<eventWire> wires_;
  size_t offered_ = 0;  // events offered to their subscribers, in order
  std::set<std::shared_ptr<eventSubscriber>> subs_;
  std::optional<std::chrono::system_clock::time_point> endedAt_;
};

// How many ended sessions stay for replay, and for how long. A running session
// or one with an open stream is never removed.
struct sessionLimits {
  size_t maxEnded = 200;
  std::chrono::minutes maxAge{60};
};

// The install sessions by id: every running one, and the ended ones that the
// limits keep.
class installSessionStore {
 public:
  explicit installSessionStore(wallClock now = std::chrono::system_clock::now,
                               sessionLimits limits = {});

  std::shared_ptr<installSession> create(const std::string& token, const std::string& targetIP);
  std::shared_ptr<installSession> get(const std::string& id);
  // Forgets a session whose run could not be started.
  void discard(const std::string& id);
  size_t size();

 private:
  void sweep();

  wallClock now_;
  const sessionLimits limits_;
  std::mutex mu_;  // guards sessions_
  std::unordered_map<std::string, std::shared_ptr<installSession>> sessions_;
};

}  // namespace lumora
