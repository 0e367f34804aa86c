/*
 * Issues and checks expiring random tokens, records the events of install sessions for replay and
 * live delivery, and holds the sessions by id. An event is encoded once, added to the backlog and
 * then offered to the subscribers; a new subscriber receives the backlog from the same call that
 * registers it. Clean-up has no timer here: expired tokens go when another is issued or when they
 * are presented, and ended sessions when a new one is created.
 */
#include "sessions.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "text.h"

namespace lumora {
namespace {

void fillRandom(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked for, so each round requests only the rest; a
    // signal that interrupts the call just repeats it.
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

}  // namespace

std::string randomToken(size_t bytes) {
  std::string raw(bytes, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  return hexBytes(raw);
}

// ---- tokens ------------------------------------------------------------------

sessionTokenStore::sessionTokenStore(wallClock now, tokenLimits limits)
    : now_(std::move(now)), limits_(limits) {}

// The clock and the random source are read before the lock is taken.
std::string sessionTokenStore::issue() {
  const auto now = now_();
  std::string token = randomToken(18);
  std::lock_guard lock(mu_);
  // Expired tokens go first, so that live ones are evicted only if the store is still full.
  sweep(now);
  while (tokens_.size() >= limits_.maxTokens && !tokens_.empty()) evictOne();
  const auto expiry = now + limits_.lifetime;
  tokens_[token] = tokenState{expiry, false};
  order_.emplace_back(expiry, token);
  unpresented_.emplace_back(expiry, token);
  return token;
}

// Removes one token to make room; the caller holds mu_. The first pass takes the oldest token that
// was never presented, the second the oldest of the rest. With A presented and B and C not, in
// order of issue, B goes first, then C, then A. Queue entries whose token is already gone are
// dropped on the way.
void sessionTokenStore::evictOne() {
  auto live = [&](const std::pair<std::chrono::system_clock::time_point, std::string>& entry,
                  bool onlyUnpresented) {
    auto it = tokens_.find(entry.second);
    // The expiry must match too, so that an old queue entry cannot stand for a later token with
    // the same text.
    if (it == tokens_.end() || it->second.expiry != entry.first) return tokens_.end();
    if (onlyUnpresented && it->second.presented) return tokens_.end();
    return it;
  };
  for (bool onlyUnpresented : {true, false}) {
    auto& queue = onlyUnpresented ? unpresented_ : order_;
    while (!queue.empty()) {
      auto it = live(queue.front(), onlyUnpresented);
      queue.pop_front();
      if (it != tokens_.end()) {
        tokens_.erase(it);
        return;
      }
    }
  }
}

bool sessionTokenStore::isValid(const std::string& token) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  // A token is still valid at the exact moment of its expiry. Erasing it here leaves its queue
  // entries behind; sweep() and evictOne() skip them later.
  if (now > it->second.expiry) {
    tokens_.erase(it);
    return false;
  }
  it->second.presented = true;
  return true;
}

size_t sessionTokenStore::size() {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

void sessionTokenStore::sweep(std::chrono::system_clock::time_point now) {
  while (!order_.empty()) {
    const auto& [expiry, token] = order_.front();
    auto it = tokens_.find(token);
    if (it != tokens_.end() && it->second.expiry != expiry)
      it = tokens_.end();  // a later issue of the same text
    // With one lifetime for all tokens, the order of issue is about the order of expiry, so the
    // scan can stop at the first live token.
    if (it != tokens_.end() && !(now > it->second.expiry)) break;
    if (it != tokens_.end()) tokens_.erase(it);
    order_.pop_front();
  }
  while (!unpresented_.empty() && !tokens_.contains(unpresented_.front().second))
    unpresented_.pop_front();
}

// ---- events on the wire -------------------------------------------------------

std::string sseWire(const installEvent& event) { return "data: " + toJSON(event) + "\n\n"; }

// ---- sessions ----------------------------------------------------------------

installSession::installSession(std::string token, std::string targetIP, wallClock now)
    : id_(randomToken(12)),
      token_(std::move(token)),
      targetIP_(std::move(targetIP)),
      now_(std::move(now)) {
  backlog_.reserve(64);
  wires_.reserve(64);
}

// Encoded once, here. Subscribers are offered the event with no lock held, in
// the order of the backlog: an emitter waits until the events before its own
// have been offered.
void installSession::emit(installEvent event) {
  auto wire = std::make_shared<const std::string>(sseWire(event));
  std::vector<std::shared_ptr<eventSubscriber>> to;
  size_t seq;
  {
    std::unique_lock lock(mu_);
    seq = backlog_.size();
    backlog_.push_back(std::move(event));
    wires_.push_back(wire);
    // Copied under the same lock that adds the event to the backlog: a subscriber who registers
    // later finds this event in its replay and is not offered it a second time.
    to.assign(subs_.begin(), subs_.end());
    // The event at position 5 waits until offered_ is 5, which the emitter of event 4 sets after
    // its last offer. An offer() that emitted into the same session would therefore wait for
    // itself.
    offeredCv_.wait(lock, [&] { return offered_ == seq; });
  }
  for (const auto& subscriber : to) subscriber->offer(wire);
  {
    std::lock_guard lock(mu_);
    offered_ = seq + 1;
  }
  // Wakes all waiting emitters, since only the one whose position equals offered_ can go on.
  offeredCv_.notify_all();
}

void installSession::emitStage(const std::string& stage, const std::string& state,
                               const std::string& message, const std::string& code,
                               std::vector<checklistItem> checklist) {
  emit(installEvent{stage, state, message, formatEventTimestamp(now_()), "", std::move(checklist),
                    code});
}

void installSession::emitLog(const std::string& stage, const std::string& chunk) {
  emit(installEvent{stage, "running", "Лог " + stage, formatEventTimestamp(now_()), chunk, {}, ""});
}

std::vector<installEvent> installSession::snapshot() {
  std::lock_guard lock(mu_);
  return backlog_;
}

// Registering and copying under one lock leaves no gap between replay and live events.
std::vector<eventWire> installSession::replayAndSubscribe(
    const std::shared_ptr<eventSubscriber>& subscriber) {
  std::lock_guard lock(mu_);
  subs_.insert(subscriber);
  return wires_;
}

// An emit() that has already copied the subscriber list may still offer one more event after this
// returns; its copy keeps the subscriber alive until then.
void installSession::unsubscribe(const std::shared_ptr<eventSubscriber>& subscriber) {
  std::lock_guard lock(mu_);
  subs_.erase(subscriber);
}

size_t installSession::subscriberCount() {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void installSession::markEnded() {
  const auto now = now_();
  std::lock_guard lock(mu_);
  endedAt_ = now;
}

std::optional<std::chrono::system_clock::time_point> installSession::endedAt() {
  std::lock_guard lock(mu_);
  return endedAt_;
}

// ---- the session store -------------------------------------------------------

installSessionStore::installSessionStore(wallClock now, sessionLimits limits)
    : now_(std::move(now)), limits_(limits) {}

std::shared_ptr<installSession> installSessionStore::create(const std::string& token,
                                                            const std::string& targetIP) {
  // Runs before the lock is taken, because sweep() locks mu_ itself.
  sweep();
  std::lock_guard lock(mu_);
  auto session = std::make_shared<installSession>(token, targetIP, now_);
  sessions_[session->id()] = session;
  return session;
}

std::shared_ptr<installSession> installSessionStore::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Drops only the store's share; whoever still holds the session can go on using it.
void installSessionStore::discard(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

size_t installSessionStore::size() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Removes ended sessions without a stream: those past the age limit, then the
// oldest ones beyond the count limit. The session locks are taken only after
// the store lock is released, so the two are never held together.
void installSessionStore::sweep() {
  std::vector<std::shared_ptr<installSession>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) all.push_back(session);
  }
  const auto now = now_();
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> ended;
  std::vector<std::string> expired;
  for (const auto& session : all) {
    auto at = session->endedAt();
    // A session that is still running or still has a subscriber stays, whatever its age, and does
    // not count towards maxEnded.
    if (!at || session->subscriberCount() > 0) continue;
    if (now - *at > limits_.maxAge) {
      expired.push_back(session->id());
    } else {
      ended.emplace_back(*at, session->id());
    }
  }
  if (ended.size() > limits_.maxEnded) {
    // Sorts by end time, with the id deciding ties. With maxEnded 3 and five ended sessions,
    // excess is 2 and the two that ended first are removed.
    std::sort(ended.begin(), ended.end());
    const size_t excess = ended.size() - limits_.maxEnded;
    for (size_t i = 0; i < excess; ++i) expired.push_back(ended[i].second);
  }
  if (expired.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& id : expired) sessions_.erase(id);
}

}  // namespace lumora
