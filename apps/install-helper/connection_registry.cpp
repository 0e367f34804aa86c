/*
 * Tracks open links in a map and the waiting ones in a list, oldest phase first. As one deadline
 * applies to all, the front of the list is the next to expire. Each map entry holds the link's
 * place in that list, or its end, and the two must change together.
 */
#include "connection_registry.h"

#include <iterator>
#include <vector>

namespace lumora {

namespace {
constexpr size_t kSpareNodes = 64;
}  // namespace

connectionRegistry::place connectionRegistry::startWaiting(registeredLink* link, steadyTime now) {
  if (spare_.empty()) return waiting_.insert(waiting_.end(), waiter{link, now});
  // Splicing moves the node without allocating.
  waiting_.splice(waiting_.end(), spare_, spare_.begin());
  auto where = std::prev(waiting_.end());
  *where = waiter{link, now};
  return where;
}

void connectionRegistry::stopWaiting(place where) {
  // The place stays valid but now points into the spare list, so callers must overwrite it or
  // erase its map entry.
  if (spare_.size() < kSpareNodes) {
    spare_.splice(spare_.end(), waiting_, where);
  } else {
    waiting_.erase(where);
  }
}

void connectionRegistry::add(registeredLink* link) {
  if (links_.emplace(link, waiting_.end()).second) ++open_;
}

void connectionRegistry::remove(registeredLink* link) {
  auto it = links_.find(link);
  // A second removal does nothing, which lets the close functions call this after a link has
  // removed itself.
  if (it == links_.end()) return;
  if (it->second != waiting_.end()) stopWaiting(it->second);
  links_.erase(it);
  --open_;
  if (links_.empty() && onLastGone_) onLastGone_();
}

void connectionRegistry::await(registeredLink* link, steadyTime now) {
  auto it = links_.find(link);
  if (it == links_.end()) return;
  if (it->second != waiting_.end()) stopWaiting(it->second);
  // Taken after the link's old place is gone, so a lone link that starts a new phase fires the
  // hook again.
  const bool first = waiting_.empty();
  it->second = startWaiting(link, now);
  if (first && onFirstWaiting_) onFirstWaiting_();
}

std::optional<steadyTime> connectionRegistry::nextDeadline() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().since + deadline_;
}

void connectionRegistry::settle(registeredLink* link) {
  auto it = links_.find(link);
  if (it == links_.end() || it->second == waiting_.end()) return;
  stopWaiting(it->second);
  it->second = waiting_.end();
}

bool connectionRegistry::closeLongestWaiting() {
  if (waiting_.empty()) return false;
  registeredLink* link = waiting_.front().link;
  link->close();
  remove(link);  // in case it did not
  return true;
}

void connectionRegistry::closeOverdue(steadyTime now) {
  // With a deadline of 10 s and waits of 12, 10 and 4 s, the first two are closed.
  while (!waiting_.empty() && now - waiting_.front().since >= deadline_) {
    registeredLink* link = waiting_.front().link;
    link->close();
    remove(link);
  }
}

void connectionRegistry::closeAll() {
  // Closing changes the map, so the loop runs over a copy and skips links that an earlier close
  // took out.
  std::vector<registeredLink*> all;
  all.reserve(links_.size());
  for (const auto& [link, where] : links_) all.push_back(link);
  for (auto* link : all) {
    if (!links_.contains(link)) continue;
    link->close();
    remove(link);
  }
}

}  // namespace lumora
