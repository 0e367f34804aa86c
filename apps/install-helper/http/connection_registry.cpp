/*
 * Links are threaded through two lists by their own hooks: the open ones, and the waiting ones in
 * the order their phases began. One deadline serves every phase, so while callers pass times that
 * never run backwards, the head of the waiting list is due first and no search is needed. Only an
 * open link can wait.
 */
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
  unlink(waiting_, &registeredLink::waitHooks_, link);
  link->isWaiting_ = false;
}

void connectionRegistry::add(registeredLink* link) {
  if (link->isOpen_) return;
  append(open_, &registeredLink::openHooks_, link);
  link->isOpen_ = true;
  ++openCount_;
}

void connectionRegistry::remove(registeredLink* link) {
  if (!link->isOpen_) return;
  // A link left in the waiting list would dangle there once destroyed.
  stopWaiting(link);
  unlink(open_, &registeredLink::openHooks_, link);
  link->isOpen_ = false;
  --openCount_;
  if (!open_.first && onLastGone_) onLastGone_();
}

void connectionRegistry::await(registeredLink* link, steadyTime now) {
  if (!link->isOpen_) return;
  stopWaiting(link);
  // Asked after the unlinking, so a sole waiting link that starts a new phase runs the hook again.
  const bool first = !waiting_.first;
  append(waiting_, &registeredLink::waitHooks_, link);
  link->since_ = now;
  link->isWaiting_ = true;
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
  link->close();  // which removes it, and may end its last owner
  return true;
}

void connectionRegistry::closeOverdue(steadyTime now) {
  // The head is read afresh because each close must unlink it, or this would never end. The bound
  // is inclusive: with 100 ms, a wait begun at 10 ends at 110.
  while (waiting_.first && now - waiting_.first->since_ >= deadline_) {
    waiting_.first->close();
  }
}

void connectionRegistry::closeAll() {
  while (open_.first) open_.first->close();
}

}  // namespace lumora
