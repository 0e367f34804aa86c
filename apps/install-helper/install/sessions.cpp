/*
 * Issues and checks short-lived random tokens, and keeps install runs whose events are recorded,
 * encoded and pushed to live streams. Token bytes come from a per-thread block of kernel
 * randomness. The token store pairs a hash table with a deque in issue order: the table gives a
 * token's number, the number gives its place in the deque, and expiry, eviction and compaction
 * must keep the two in step under one mutex. A session appends an event under its lock and offers
 * it to subscribers outside it, one event at a time. Ended sessions are swept when a new one is
 * created, not by a timer.
 */
#include "install/sessions.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace lumora {
namespace {

void fillRandom(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked for, so the loop continues from what it already
    // has.
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
  }
}

// Random bytes are drawn from the kernel a block at a time, by each thread
// for itself, so that no lock is held while they are drawn. A forked child
// never hands out its parent's bytes: its blocks are drawn anew.
std::atomic<unsigned> forkGeneration{0};

struct randomBlock {
  std::array<unsigned char, 4096> bytes;
  // Starting as fully used makes a thread's first draw fill the block.
  size_t used = 4096;
  unsigned generation = 0;
};

void drawRandom(unsigned char* out, size_t n) {
  // The static initialiser runs once per process, before any block is filled. The handler it
  // registers runs in the child after a fork, so the child's generation no longer matches the
  // block it inherited.
  static const bool watched = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });
    return true;
  }();
  (void)watched;
  thread_local randomBlock block;
  if (n > block.bytes.size()) return fillRandom(out, n);
  const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  // A remainder too short for the request is dropped, not joined to the next block. With 18-byte
  // draws, 227 of them use 4086 bytes; the next would need 4104, so the block is refilled.
  if (block.generation != generation || block.used + n > block.bytes.size()) {
    fillRandom(block.bytes.data(), block.bytes.size());
    block.used = 0;
    block.generation = generation;
  }
  unsigned char* from = block.bytes.data() + block.used;
  std::memcpy(out, from, n);
  std::memset(from, 0, n);  // handed out once only
  block.used += n;
}

std::string hexOf(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

// The bytes of a token in lowercase hex, as it was issued; nothing otherwise.
std::optional<sessionTokenStore::tokenKey> keyOf(std::string_view token) {
  sessionTokenStore::tokenKey key{};
  // For 18-byte keys this demands 36 characters, which also keeps the indexing below in range.
  if (token.size() != 2 * key.size()) return std::nullopt;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = digit(token[2 * i]), lo = digit(token[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example "3f" gives 3 * 16 + 15 = 63.
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

}  // namespace

std::string randomToken(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  drawRandom(raw.data(), bytes);
  return hexOf(raw.data(), bytes);
}

// ---- tokens ------------------------------------------------------------------

sessionTokenStore::sessionTokenStore(wallClock now, tokenLimits limits)
    : now_(std::move(now)), limits_(limits) {}

size_t sessionTokenStore::keyHash::operator()(const tokenKey& key) const noexcept {
  size_t h;
  // Copies the leading bytes, as the array need not be aligned for size_t. A key must stay at
  // least sizeof(size_t) long.
  std::memcpy(&h, key.data(), sizeof h);
  return h;
}

// The clock and the random source are read before the lock is taken.
std::string sessionTokenStore::issue() {
  const auto now = now_();
  tokenKey key;
  drawRandom(key.data(), key.size());
  std::string token = hexOf(key.data(), key.size());
  std::lock_guard lock(mu_);
  // Sweeping first keeps expired tokens from counting towards the cap and costing a valid one its
  // place.
  sweep(now);
  while (tokens_.size() >= limits_.maxTokens && !tokens_.empty()) evictOne();
  const uint64_t seq = first_ + order_.size();
  auto [it, fresh] = tokens_.try_emplace(key, seq);
  if (!fresh) {  // the same bytes again: the later issue holds
    // Marked dead here and not through drop(), which would erase the table entry that is reused on
    // the next line.
    order_[it->second - first_].live = false;
    it->second = seq;
  }
  order_.push_back(issued{key, now + limits_.lifetime});
  unpresented_.push_back(seq);
  // With 4 tokens, compaction runs once the order holds 1033 entries. The fixed 1024 keeps a small
  // store from compacting on nearly every issue.
  if (order_.size() > 2 * tokens_.size() + 1024) compact();
  return token;
}

sessionTokenStore::issued* sessionTokenStore::entryAt(uint64_t seq) {
  // The first test must come first: a number below first_ would wrap around in the unsigned
  // subtraction.
  if (seq < first_ || seq - first_ >= order_.size()) return nullptr;
  return &order_[seq - first_];
}

void sessionTokenStore::drop(issued& entry) {
  tokens_.erase(entry.key);
  // The entry keeps its place in order_, since removing it from the middle would shift the numbers
  // of all later ones.
  entry.live = false;
}

void sessionTokenStore::evictOne() {
  // Presented tokens are weeded out here, not when they are presented. With A presented and B and
  // C not, A's number is discarded, B is dropped, and C is next in line.
  while (!unpresented_.empty()) {
    issued* entry = entryAt(unpresented_.front());
    unpresented_.pop_front();
    if (entry && entry->live && !entry->presented) return drop(*entry);
  }
  while (!order_.empty()) {
    issued& entry = order_.front();
    // Read before pop_front, which destroys the entry.
    const bool live = entry.live;
    if (live) tokens_.erase(entry.key);
    order_.pop_front();
    ++first_;
    if (live) return;
  }
}

// Tokens that gave way out of order leave their places behind them; when
// those outnumber the tokens, the order is written again without them.
void sessionTokenStore::compact() {
  std::deque<issued> kept;
  std::deque<uint64_t> unpresented;
  for (const issued& entry : order_) {
    if (!entry.live) continue;
    // Numbers are dealt again without gaps: with first_ at 10 and the entries live, dead, live,
    // numbers 10 and 12 become 10 and 11. The table and the unpresented queue must both be
    // rewritten, as old numbers would point at other entries.
    const uint64_t seq = first_ + kept.size();
    tokens_[entry.key] = seq;
    if (!entry.presented) unpresented.push_back(seq);
    kept.push_back(entry);
  }
  order_ = std::move(kept);
  unpresented_ = std::move(unpresented);
}

bool sessionTokenStore::isValid(const std::string& token) {
  const auto key = keyOf(token);
  if (!key) return false;
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = tokens_.find(*key);
  if (it == tokens_.end()) return false;
  issued& entry = order_[it->second - first_];
  // A token is still valid at the very instant of expiry. Dropping it when found expired means
  // that a clock set back cannot revive it.
  if (now > entry.expiry) {
    drop(entry);
    return false;
  }
  entry.presented = true;
  return true;
}

size_t sessionTokenStore::size() {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

void sessionTokenStore::sweep(std::chrono::system_clock::time_point now) {
  while (!order_.empty()) {
    issued& entry = order_.front();
    // Stops at the first live, unexpired entry. An expired one behind it may stay for a while, but
    // isValid checks the expiry itself.
    if (entry.live && !(now > entry.expiry)) break;
    if (entry.live) tokens_.erase(entry.key);
    order_.pop_front();
    ++first_;
  }
  while (!unpresented_.empty() && unpresented_.front() < first_) unpresented_.pop_front();
}

// ---- events on the wire -------------------------------------------------------

std::string sseWire(const installEvent& event, size_t position) {
  return "id: " + std::to_string(position) + "\ndata: " + toJSON(event) + "\n\n";
}

// ---- sessions ----------------------------------------------------------------

installSession::installSession(std::string token, std::string targetIP, wallClock now)
    : id_(randomToken(12)),
      token_(std::move(token)),
      targetIP_(std::move(targetIP)),
      now_(std::move(now)) {
  backlog_.reserve(64);
  wires_.reserve(64);
}

// Encoded once, here, with its position, taken with the lock. Subscribers are
// offered the event with no lock held, in the order of the backlog: an
// emitter waits until the events before its own have been offered.
void installSession::emit(installEvent event) {
  eventWire wire;
  std::vector<std::shared_ptr<eventSubscriber>> to;
  size_t seq;
  {
    std::unique_lock lock(mu_);
    seq = backlog_.size();
    wire = std::make_shared<const std::string>(sseWire(event, seq + 1));
    backlog_.push_back(std::move(event));
    wires_.push_back(wire);
    // Copied under the same lock as the append, so a subscriber gets this event either in its
    // replay or as an offer, not both. The copies keep subscribers alive, and an offer may still
    // arrive just after unsubscribe returns.
    to.assign(subs_.begin(), subs_.end());
    // Waiting releases the lock, so other emitters can append meanwhile. The emitter of event 4
    // goes on once offered_ reaches 4, when events 0 to 3 have been offered.
    offeredCv_.wait(lock, [&] { return offered_ == seq; });
  }
  // An offer must not emit on the same session: the inner emit would wait for this event to be
  // finished.
  for (const auto& subscriber : to) subscriber->offer(wire);
  {
    std::lock_guard lock(mu_);
    offered_ = seq + 1;
  }
  // Waiters each await a different count, so waking just one could wake the wrong one.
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

std::vector<eventWire> installSession::replayAndSubscribe(
    const std::shared_ptr<eventSubscriber>& subscriber, size_t seen) {
  std::lock_guard lock(mu_);
  // Registration happens even when there is nothing to replay. With 5 events and `seen` 3, those
  // with ids 4 and 5 are returned.
  subs_.insert(subscriber);
  if (seen >= wires_.size()) return {};
  return {wires_.begin() + static_cast<std::ptrdiff_t>(seen), wires_.end()};
}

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
  // Called before locking, because sweep takes the same non-recursive mutex.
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
  // Only the store's reference goes; a caller still holding the session keeps it alive.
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
    // Running or streamed sessions are skipped before counting, so they do not use up maxEnded.
    if (!at || session->subscriberCount() > 0) continue;
    if (now - *at > limits_.maxAge) {
      expired.push_back(session->id());
    } else {
      ended.emplace_back(*at, session->id());
    }
  }
  if (ended.size() > limits_.maxEnded) {
    // Sorts by end time, with the id breaking ties. With 205 ended sessions and a limit of 200,
    // the first 5 go.
    std::sort(ended.begin(), ended.end());
    const size_t excess = ended.size() - limits_.maxEnded;
    for (size_t i = 0; i < excess; ++i) expired.push_back(ended[i].second);
  }
  if (expired.empty()) return;
  std::lock_guard lock(mu_);
  for (const auto& id : expired) sessions_.erase(id);
}

}  // namespace lumora
