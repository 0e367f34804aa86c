#include "sessions.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace lumora {
namespace {

constexpr auto kTokenLifetime = std::chrono::minutes(30);
// Expired tokens that are never presented again are swept this often, so a
// long-running helper's memory stays flat.
constexpr auto kSweepInterval = std::chrono::minutes(5);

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

sessionTokenStore::sessionTokenStore(wallClock now) : now_(std::move(now)) {}

std::string sessionTokenStore::issue() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  sweepExpired(now);
  std::string token = randomToken(18);
  tokens_[token] = now + kTokenLifetime;
  return token;
}

bool sessionTokenStore::isValid(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  if (now_() > it->second) {
    tokens_.erase(it);
    return false;
  }
  return true;
}

void sessionTokenStore::sweepExpired(std::chrono::system_clock::time_point now) {
  if (now < nextSweep_) return;
  nextSweep_ = now + kSweepInterval;
  std::erase_if(tokens_, [&](const auto& entry) { return now > entry.second; });
}

// ---- subscriber queues -------------------------------------------------------

subscriberQueue::subscriberQueue() : eventFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (eventFd_ < 0) {
    std::perror("eventfd");
    std::abort();
  }
}

subscriberQueue::~subscriberQueue() { ::close(eventFd_); }

bool subscriberQueue::offer(const installEvent& event) {
  std::lock_guard lock(mu_);
  if (closed_ || events_.size() >= capacity) return false;
  events_.push_back(event);
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventFd_, &one, sizeof one);
  return true;
}

std::optional<installEvent> subscriberQueue::pop() {
  std::lock_guard lock(mu_);
  if (events_.empty()) return std::nullopt;
  installEvent event = std::move(events_.front());
  events_.pop_front();
  if (events_.empty()) {
    uint64_t drained;
    [[maybe_unused]] auto n = ::read(eventFd_, &drained, sizeof drained);
  }
  return event;
}

void subscriberQueue::close() {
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
    : id_(randomToken(12)), token_(std::move(token)), targetIP_(std::move(targetIP)),
      now_(std::move(now)) {
  backlog_.reserve(64);
}

void installSession::emit(installEvent event) {
  std::lock_guard lock(mu_);
  backlog_.push_back(event);
  for (const auto& queue : subs_) queue->offer(backlog_.back());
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

std::pair<std::vector<installEvent>, std::shared_ptr<subscriberQueue>>
installSession::snapshotAndSubscribe() {
  auto queue = std::make_shared<subscriberQueue>();
  std::lock_guard lock(mu_);
  subs_.insert(queue);
  return {backlog_, queue};
}

void installSession::unsubscribe(const std::shared_ptr<subscriberQueue>& queue) {
  std::lock_guard lock(mu_);
  subs_.erase(queue);
  queue->close();
}

size_t installSession::subscriberCount() {
  std::lock_guard lock(mu_);
  return subs_.size();
}

std::error_code writeSSEEvents(const std::vector<installEvent>& events, const pieceWriter& write) {
  for (const auto& event : events) {
    const std::string json = toJSON(event);
    for (std::string_view piece : {std::string_view("data: "), std::string_view(json),
                                   std::string_view("\n\n")}) {
      if (auto ec = write(piece)) return ec;
    }
  }
  return {};
}

std::error_code installSession::writeSSEBacklog(const pieceWriter& write) {
  return writeSSEEvents(snapshot(), write);
}

// ---- the session store -------------------------------------------------------

installSessionStore::installSessionStore(wallClock now) : now_(std::move(now)) {}

std::shared_ptr<installSession> installSessionStore::create(const std::string& token,
                                                            const std::string& targetIP) {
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

}  // namespace lumora
