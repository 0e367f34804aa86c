#include "sessions.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace lumora {
namespace {

void fillRandom(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(raw.data()), bytes);
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

// ---- tokens ------------------------------------------------------------------

sessionTokenStore::sessionTokenStore(wallClock now, tokenLimits limits)
    : now_(std::move(now)), limits_(limits) {}

std::string sessionTokenStore::issue() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  sweep(now);
  while (tokens_.size() >= limits_.maxTokens && !tokens_.empty()) evictOne();
  std::string token = randomToken(18);
  const auto expiry = now + limits_.lifetime;
  tokens_[token] = tokenState{expiry, false};
  order_.emplace_back(expiry, token);
  unpresented_.emplace_back(expiry, token);
  return token;
}

void sessionTokenStore::evictOne() {
  auto live = [&](const std::pair<std::chrono::system_clock::time_point, std::string>& entry,
                  bool onlyUnpresented) {
    auto it = tokens_.find(entry.second);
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
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  if (now_() > it->second.expiry) {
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
    if (it != tokens_.end() && !(now > it->second.expiry)) break;
    if (it != tokens_.end()) tokens_.erase(it);
    order_.pop_front();
  }
  while (!unpresented_.empty() && !tokens_.contains(unpresented_.front().second))
    unpresented_.pop_front();
}

// ---- subscriber queues -------------------------------------------------------

std::string sseWire(const installEvent& event) { return "data: " + toJSON(event) + "\n\n"; }

void subscriberQueue::offer(const installEvent& event, const std::shared_ptr<const std::string>&) {
  std::lock_guard lock(mu_);
  if (closed_ || events_.size() >= capacity) return;
  events_.push_back(event);
}

std::optional<installEvent> subscriberQueue::pop() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  installEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void subscriberQueue::closed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  events_.clear();
}

size_t subscriberQueue::size() {
  std::lock_guard lock(mu_);
  return events_.size();
}

// ---- sessions ----------------------------------------------------------------

installSession::installSession(std::string token, std::string targetIP, wallClock now)
    : id_(randomToken(12)),
      token_(std::move(token)),
      targetIP_(std::move(targetIP)),
      now_(std::move(now)) {
  backlog_.reserve(64);
}

void installSession::emit(installEvent event) {
  std::lock_guard lock(mu_);
  backlog_.push_back(std::move(event));
  if (subs_.empty()) return;
  // Encoded once; every stream sends the same bytes.
  const auto wire = std::make_shared<const std::string>(sseWire(backlog_.back()));
  for (const auto& subscriber : subs_) subscriber->offer(backlog_.back(), wire);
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

std::shared_ptr<subscriberQueue> installSession::subscribe() {
  auto queue = std::make_shared<subscriberQueue>();
  std::lock_guard lock(mu_);
  subs_.insert(queue);
  return queue;
}

std::vector<installEvent> installSession::snapshotAndSubscribe(
    const std::shared_ptr<eventSubscriber>& subscriber) {
  std::lock_guard lock(mu_);
  subs_.insert(subscriber);
  return backlog_;
}

std::pair<std::vector<installEvent>, std::shared_ptr<subscriberQueue>>
installSession::snapshotAndSubscribe() {
  auto queue = std::make_shared<subscriberQueue>();
  return {snapshotAndSubscribe(queue), queue};
}

void installSession::unsubscribe(const std::shared_ptr<eventSubscriber>& subscriber) {
  std::lock_guard lock(mu_);
  if (subs_.erase(subscriber) > 0) subscriber->closed();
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

std::error_code writeSSEEvents(const std::vector<installEvent>& events, const pieceWriter& write) {
  for (const auto& event : events) {
    const std::string json = toJSON(event);
    for (std::string_view piece :
         {std::string_view("data: "), std::string_view(json), std::string_view("\n\n")}) {
      if (auto ec = write(piece)) return ec;
    }
  }
  return {};
}

std::error_code installSession::writeSSEBacklog(const pieceWriter& write) {
  return writeSSEEvents(snapshot(), write);
}

// ---- the session store -------------------------------------------------------

installSessionStore::installSessionStore(wallClock now, sessionLimits limits)
    : now_(std::move(now)), limits_(limits) {}

std::shared_ptr<installSession> installSessionStore::create(const std::string& token,
                                                            const std::string& targetIP) {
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
    if (!at || session->subscriberCount() > 0) continue;
    if (now - *at > limits_.maxAge) {
      expired.push_back(session->id());
    } else {
      ended.emplace_back(*at, session->id());
    }
  }
  if (ended.size() > limits_.maxEnded) {
    std::sort(ended.begin(), ended.end());
    const size_t excess = ended.size() - limits_.maxEnded;
    for (size_t i = 0; i < excess; ++i) expired.push_back(ended[i].second);
  }
  if (expired.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& id : expired) sessions_.erase(id);
}

}  // namespace lumora
