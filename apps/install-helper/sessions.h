// Per-tab tokens, install sessions with their event backlog, and the fan-out of
// events to the open event streams.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "models.h"

namespace lumora {

// Lowercase hex of `bytes` bytes from the kernel's random source. A failing
// random source ends the process at once: no token is ever made from less.
std::string randomToken(size_t bytes);

using wallClock = std::function<std::chrono::system_clock::time_point()>;

// Per-tab tokens, valid 30 minutes after issue, held only in memory.
class sessionTokenStore {
 public:
  explicit sessionTokenStore(wallClock now = std::chrono::system_clock::now);

  std::string issue();
  bool isValid(const std::string& token);

 private:
  void sweepExpired(std::chrono::system_clock::time_point now);

  wallClock now_;
  std::mutex mu_;  // guards tokens_ and nextSweep_
  std::map<std::string, std::chrono::system_clock::time_point> tokens_;
  std::chrono::system_clock::time_point nextSweep_{};
};

// A first-in, first-out queue of at most 16 events, read by one event stream.
// `notifyFd` becomes readable whenever the queue holds an event, so the reader
// can wait on it together with its socket.
class subscriberQueue {
 public:
  static constexpr size_t capacity = 16;

  subscriberQueue();
  ~subscriberQueue();
  subscriberQueue(const subscriberQueue&) = delete;
  subscriberQueue& operator=(const subscriberQueue&) = delete;

  // Queues the event unless the queue is full or closed; never waits.
  bool offer(const installEvent& event);
  std::optional<installEvent> pop();
  void close();
  int notifyFd() const { return eventFd_; }
  size_t size();

 private:
  int eventFd_;
  std::mutex mu_;  // guards events_ and closed_
  std::deque<installEvent> events_;
  bool closed_ = false;
};

using pieceWriter = std::function<std::error_code(std::string_view piece)>;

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
  std::shared_ptr<subscriberQueue> subscribe();
  void unsubscribe(const std::shared_ptr<subscriberQueue>& queue);
  size_t subscriberCount();

  // Copies the backlog and registers a new subscriber under one hold of the
  // session lock, so that no event falls between replay and live delivery.
  std::pair<std::vector<installEvent>, std::shared_ptr<subscriberQueue>> snapshotAndSubscribe();

  // Writes the backlog as server-sent events ("data: ", JSON, "\n\n").
  std::error_code writeSSEBacklog(const pieceWriter& write);

 private:
  void emit(installEvent event);

  const std::string id_;
  const std::string token_;
  const std::string targetIP_;
  wallClock now_;
  std::mutex mu_;  // guards backlog_ and subs_
  std::vector<installEvent> backlog_;
  std::set<std::shared_ptr<subscriberQueue>> subs_;
};

// Writes events as server-sent events through `write`: "data: ", the event's
// JSON, two line feeds, each piece on its own; stops at the first failed write.
std::error_code writeSSEEvents(const std::vector<installEvent>& events, const pieceWriter& write);

// Every session created since start-up, by id.
class installSessionStore {
 public:
  explicit installSessionStore(wallClock now = std::chrono::system_clock::now);

  std::shared_ptr<installSession> create(const std::string& token, const std::string& targetIP);
  std::shared_ptr<installSession> get(const std::string& id);

 private:
  wallClock now_;
  std::mutex mu_;  // guards sessions_
  std::map<std::string, std::shared_ptr<installSession>> sessions_;
};

}  // namespace lumora
