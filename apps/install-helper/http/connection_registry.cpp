#include "http/connection_registry.h"

namespace lumora {

void connectionRegistry::append(chain& list, registeredLink::hooks registeredLink::*hook,
                                registeredLink* link) {
  (link->*hook).prev = list.last;
  (link->*hook).next = nullptr;
  if (list.last) {
    (list.last->*hook).next = link;
  } else {
    list.first = link;
  }
  list.last = link;
}

void connectionRegistry::unlink(chain& list, registeredLink::hooks registeredLink::*hook,
                                registeredLink* link) {
  auto& h = link->*hook;
  if (h.prev) {
    (h.prev->*hook).next = h.next;
  } else {
    list.first = h.next;
  }
  if (h.next) {
    (h.next->*hook).prev = h.prev;
  } else {
    list.last = h.prev;
  }
  h = {};
}

void connectionRegistry::stopWaiting(registeredLink* link) {
  if (!link->isWaiting_) return;
  const bool wasLongest = waiting_.first == link;
  unlink(waiting_, &registeredLink::waitHooks_, link);
  link->isWaiting_ = false;
  if (wasLongest) noteLongestWaiting();
}

void connectionRegistry::noteLongestWaiting() {
  longestSince_.store(
      waiting_.first ? waiting_.first->since_.time_since_epoch().count() : kNoneWaits,
      std::memory_order_relaxed);
}

std::optional<steadyTime> connectionRegistry::longestWaitingSince() const {
  const auto since = longestSince_.load(std::memory_order_relaxed);
  if (since == kNoneWaits) return std::nullopt;
  return steadyTime(steadyTime::duration(since));
}

void connectionRegistry::add(registeredLink* link) {
  if (link->isOpen_) return;
  append(open_, &registeredLink::openHooks_, link);
  link->isOpen_ = true;
  ++openCount_;
}

void connectionRegistry::remove(registeredLink* link) {
  if (!link->isOpen_) return;
  stopWaiting(link);
  unlink(open_, &registeredLink::openHooks_, link);
  link->isOpen_ = false;
  --openCount_;
  if (!open_.first && onLastGone_) onLastGone_();
}

void connectionRegistry::await(registeredLink* link, steadyTime now) {
  if (!link->isOpen_) return;
  stopWaiting(link);
  const bool first = !waiting_.first;
  append(waiting_, &registeredLink::waitHooks_, link);
  link->since_ = now;
  link->isWaiting_ = true;
  if (first) noteLongestWaiting();
  if (first && onFirstWaiting_) onFirstWaiting_();
}

std::optional<steadyTime> connectionRegistry::nextDeadline() const {
  if (!waiting_.first) return std::nullopt;
  return waiting_.first->since_ + deadline_;
}

void connectionRegistry::settle(registeredLink* link) { stopWaiting(link); }

bool connectionRegistry::closeLongestWaiting() {
  registeredLink* link = waiting_.first;
  if (!link) return false;
  link->close();
  remove(link);  // in case it did not
  return true;
}

void connectionRegistry::closeOverdue(steadyTime now) {
  while (waiting_.first && now - waiting_.first->since_ >= deadline_) {
    registeredLink* link = waiting_.first;
    link->close();
    remove(link);
  }
}

void connectionRegistry::closeAll() {
  while (registeredLink* link = open_.first) {
    link->close();
    remove(link);
  }
}

}  // namespace lumora
