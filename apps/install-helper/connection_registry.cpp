#include "connection_registry.h"

#include <vector>

namespace lumora {

void connectionRegistry::add(registeredLink* link) {
  if (links_.emplace(link, waiting_.end()).second) ++open_;
}

void connectionRegistry::remove(registeredLink* link) {
  auto it = links_.find(link);
  if (it == links_.end()) return;
  if (it->second != waiting_.end()) waiting_.erase(it->second);
  links_.erase(it);
  --open_;
  if (links_.empty() && onLastGone_) onLastGone_();
}

void connectionRegistry::await(registeredLink* link, steadyTime now) {
  auto it = links_.find(link);
  if (it == links_.end()) return;
  if (it->second != waiting_.end()) waiting_.erase(it->second);
  const bool first = waiting_.empty();
  it->second = waiting_.insert(waiting_.end(), waiter{link, now});
  if (first && onFirstWaiting_) onFirstWaiting_();
}

std::optional<steadyTime> connectionRegistry::nextDeadline() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.front().since + deadline_;
}

void connectionRegistry::settle(registeredLink* link) {
  auto it = links_.find(link);
  if (it == links_.end() || it->second == waiting_.end()) return;
  waiting_.erase(it->second);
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
  while (!waiting_.empty() && now - waiting_.front().since >= deadline_) {
    registeredLink* link = waiting_.front().link;
    link->close();
    remove(link);
  }
}

void connectionRegistry::closeAll() {
  std::vector<registeredLink*> all;
  all.reserve(links_.size());
  for (const auto& [link, place] : links_) all.push_back(link);
  for (auto* link : all) {
    if (!links_.contains(link)) continue;
    link->close();
    remove(link);
  }
}

}  // namespace lumora
