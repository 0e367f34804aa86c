/*
 * Tests install sessions, the store that keeps them, and session tokens. An event emitted into a
 * session goes to its backlog and to the queue of each subscriber, which may drop it when full;
 * the tests read both and compare. Expiry is driven by clocks the tests pass in and move by hand.
 * The stores sweep when something new is created, so some calls to create or issue are there just
 * to trigger that.
 */
#include "sessions.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumora {
namespace {

using namespace std::chrono;

// The clock stands still at 2026-05-01 08:00 UTC, so an event's JSON can be compared as text,
// timestamp included.
installSession makeSession() {
  return installSession("token", "192.168.1.1",
                        [] { return system_clock::time_point(sys_days{2026y / May / 1} + 8h); });
}

TEST(InstallSession, EventsCarryTheirFormAndTimestamp) {
  auto s = makeSession();
  s.emitLog("bootstrap downloaded", "");
  s.emitLog("bootstrap downloaded", "wget: done");
  s.emitStage("controller running", "success", "ok", "", {});
  auto events = s.snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(
      toJSON(events[0]),
      R"({"stage":"bootstrap downloaded","state":"running","message":"Лог bootstrap downloaded","timestamp":"2026-05-01T08:00:00Z"})");
  EXPECT_EQ(events[1].copyableLogChunk, "wget: done");
  EXPECT_EQ(toJSON(events[2]).find("checklistDelta"), std::string::npos);
  EXPECT_EQ(s.id().size(), 24u);
  EXPECT_TRUE(s.isAuthorized("token"));
  EXPECT_FALSE(s.isAuthorized("TOKEN"));
}

TEST(InstallSession, SilentSubscriberKeepsSixteenEventsWhileOthersAndTheBacklogGetAll) {
  auto s = makeSession();
  auto silent = s.subscribe();
  auto reader = s.subscribe();
  size_t readerGot = 0;
  // The reader empties its queue after each event, so it never holds more than one and gets all
  // 40; silent is not read until the loop ends.
  for (int i = 0; i < 40; ++i) {
    s.emitLog("packages installed", std::to_string(i));
    while (auto e = reader->pop()) {
      EXPECT_EQ(e->copyableLogChunk, std::to_string(readerGot));
      ++readerGot;
    }
  }
  EXPECT_EQ(readerGot, 40u);
  EXPECT_EQ(s.snapshot().size(), 40u);
  // A full queue refuses the newcomer and keeps what it has: events 0 to 15 are here, 16 to 39
  // were dropped.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(silent->pop()->copyableLogChunk, std::to_string(i));
  EXPECT_FALSE(silent->pop().has_value());

  s.unsubscribe(silent);
  s.emitLog("packages installed", "after");
  EXPECT_FALSE(silent->pop().has_value());
  EXPECT_EQ(s.subscriberCount(), 1u);
}

TEST(InstallSession, BacklogIsWrittenInThreePiecesPerEventAndStopsAtTheFirstFailedWrite) {
  auto s = makeSession();
  s.emitStage("helper detected", "success", "one");
  s.emitStage("router found", "success", "two");
  std::vector<std::string> pieces;
  EXPECT_FALSE(s.writeSSEBacklog([&](std::string_view p) {
    pieces.emplace_back(p);
    return std::error_code{};
  }));
  ASSERT_EQ(pieces.size(), 6u);
  EXPECT_EQ(pieces[0], "data: ");
  EXPECT_EQ(pieces[1], toJSON(s.snapshot()[0]));
  EXPECT_EQ(pieces[2], "\n\n");

  size_t calls = 0;
  const auto broken = std::make_error_code(std::errc::broken_pipe);
  // The second write fails, so its error comes back unchanged and the third piece of the first
  // event is not tried.
  EXPECT_EQ(s.writeSSEBacklog(
                [&](std::string_view) { return ++calls == 2 ? broken : std::error_code{}; }),
            broken);
  EXPECT_EQ(calls, 2u);

  auto empty = makeSession();
  EXPECT_FALSE(empty.writeSSEBacklog(
      [](std::string_view) { return std::make_error_code(std::errc::io_error); }));
}

TEST(InstallSessionStore, GetFindsOnlyExactIds) {
  installSessionStore store;
  auto a = store.create("t", "10.0.0.1"), b = store.create("t", "10.0.0.1");
  EXPECT_NE(a->id(), b->id());
  EXPECT_EQ(store.get(a->id()), a);
  std::string upper = a->id();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != a->id()) EXPECT_EQ(store.get(upper), nullptr);
  EXPECT_EQ(store.get(""), nullptr);
  EXPECT_EQ(store.get("never issued"), nullptr);
}

// Several emitters and subscribers at once: every reader sees the events in
// backlog order, with no duplicates. Run under the thread sanitizer too.
TEST(InstallSession, ConcurrentEmittersAndSubscribersAgreeOnOrder) {
  installSession s("t", "ip", system_clock::now);
  constexpr int kEmitters = 4, kPerEmitter = 200, kReaders = 3;
  std::vector<std::vector<std::string>> seen(kReaders);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // r is captured by value because the loop changes it. Each thread writes to its own element of
    // seen, which was sized beforehand, so no lock is needed.
    readers.emplace_back([&, r] {
      // Backlog and queue come from one call: between two separate calls an event could be emitted
      // and be missed or seen twice.
      auto [backlog, queue] = s.snapshotAndSubscribe();
      for (auto& e : backlog) seen[r].push_back(e.copyableLogChunk);
      // done is read before the size. It is set after the emitters are joined, so once it reads
      // true nothing more can arrive and an empty queue is final.
      while (!done || queue->size() > 0) {
        while (auto e = queue->pop()) seen[r].push_back(e->copyableLogChunk);
        std::this_thread::yield();
      }
      s.unsubscribe(queue);
    });
  }
  std::vector<std::thread> emitters;
  for (int e = 0; e < kEmitters; ++e) {
    emitters.emplace_back([&, e] {
      for (int i = 0; i < kPerEmitter; ++i)
        s.emitLog("stage", std::to_string(e) + ":" + std::to_string(i));
    });
  }
  for (auto& t : emitters) t.join();
  done = true;
  for (auto& t : readers) t.join();

  std::vector<std::string> order;
  for (auto& e : s.snapshot()) order.push_back(e.copyableLogChunk);
  ASSERT_EQ(order.size(), size_t{kEmitters * kPerEmitter});
  for (const auto& got : seen) {
    // What a reader got is the backlog with some events possibly dropped from a
    // full queue: a subsequence, in order.
    size_t at = 0;
    // With the order a, b, c a reader that got a, c passes. One that got c, a fails: after c the
    // search starts past the end and a is not found. This works because each "emitter:index" text
    // is emitted only once.
    for (const auto& chunk : got) {
      while (at < order.size() && order[at] != chunk) ++at;
      ASSERT_LT(at, order.size()) << "out of order or duplicated: " << chunk;
      ++at;
    }
  }
  EXPECT_EQ(s.subscriberCount(), 0u);
}

TEST(SessionTokens, ValidUpToAndIncludingExpiry) {
  system_clock::time_point now = system_clock::now();
  sessionTokenStore tokens([&] { return now; });
  const std::string t = tokens.issue();
  EXPECT_EQ(t.size(), 36u);
  now += minutes(30);
  EXPECT_TRUE(tokens.isValid(t));
  now += nanoseconds(1);
  EXPECT_FALSE(tokens.isValid(t));
  // Back inside its lifetime the token stays invalid: once found expired it is gone for good.
  now -= minutes(1);
  EXPECT_FALSE(tokens.isValid(t));
  EXPECT_FALSE(tokens.isValid(""));
}

// Tokens never presented again go in expiry order, and the oldest gives way
// at the cap; the store's size follows neither the number of calls nor time.
TEST(SessionTokens, AreSweptInExpiryOrderAndCapped) {
  system_clock::time_point now = system_clock::now();
  sessionTokenStore tokens([&] { return now; }, tokenLimits{minutes(30), 100});
  std::vector<std::string> issued;
  for (int i = 0; i < 100; ++i) {
    issued.push_back(tokens.issue());
    now += seconds(1);
  }
  EXPECT_EQ(tokens.size(), 100u);
  const std::string newest = tokens.issue();
  EXPECT_EQ(tokens.size(), 100u);
  EXPECT_FALSE(tokens.isValid(issued[0])) << "the oldest gives way";
  EXPECT_TRUE(tokens.isValid(issued[1]));
  EXPECT_TRUE(tokens.isValid(newest));

  // The clock now stands 30 min 50 s after the first issue. Tokens 0 to 49 are past their expiry
  // and token 50 is exactly on it, so still valid: 50 old ones, newest and the one issued next
  // make 52.
  now += minutes(30) - seconds(50);  // the first half has expired
  tokens.issue();
  EXPECT_EQ(tokens.size(), 52u);
  EXPECT_TRUE(tokens.isValid(issued[60]));
  now += hours(1);
  tokens.issue();
  EXPECT_EQ(tokens.size(), 1u);
}

// A flood of health calls at the cap: the tab that presented its token keeps
// it; the tokens nobody presented give way, oldest first. Only when every
// token is in use does the oldest in use go.
TEST(SessionTokens, AtTheCapTokensNeverPresentedGiveWayFirst) {
  system_clock::time_point now = system_clock::now();
  sessionTokenStore tokens([&] { return now; }, tokenLimits{minutes(30), 4});
  const std::string tab = tokens.issue();
  // isValid is more than a check: a successful call marks the token as in use.
  ASSERT_TRUE(tokens.isValid(tab));
  std::vector<std::string> flood;
  // The clock does not move, so all these tokens expire together and age means the order of issue.
  // The cap of 4 leaves tab and flood[47] to flood[49].
  for (int i = 0; i < 50; ++i) flood.push_back(tokens.issue());
  EXPECT_EQ(tokens.size(), 4u);
  EXPECT_TRUE(tokens.isValid(tab)) << "a token in use gave way to a flood";
  EXPECT_FALSE(tokens.isValid(flood[45]));
  for (int i = 47; i < 50; ++i) EXPECT_TRUE(tokens.isValid(flood[i]));  // all now in use
  const std::string next = tokens.issue();
  EXPECT_FALSE(tokens.isValid(tab)) << "with every token in use, the oldest goes";
  EXPECT_TRUE(tokens.isValid(next));
  EXPECT_EQ(tokens.size(), 4u);
}

// Ended sessions stay for replay up to a count and an age; a running one, or
// one with a stream open, stays whatever its age.
TEST(InstallSessionStore, KeepsEndedSessionsUpToACountAndAnAge) {
  system_clock::time_point now = system_clock::now();
  installSessionStore store([&] { return now; }, sessionLimits{3, minutes(60)});
  auto running = store.create("t", "ip");
  auto streamed = store.create("t", "ip");
  streamed->markEnded();
  auto queue = streamed->subscribe();
  std::vector<std::shared_ptr<installSession>> ended;
  for (int i = 0; i < 5; ++i) {
    now += minutes(1);
    ended.push_back(store.create("t", "ip"));
    ended.back()->emitStage("completed", "success", "done");
    ended.back()->markEnded();
  }
  // Five sessions ended at minutes 1 to 5 and the cap is 3, so the two oldest go. streamed has
  // ended too, but with a subscriber it does not count against the cap.
  store.create("t", "ip");  // the next creation sweeps
  EXPECT_EQ(store.get(ended[0]->id()), nullptr);
  EXPECT_EQ(store.get(ended[1]->id()), nullptr);
  for (int i = 2; i < 5; ++i) EXPECT_EQ(store.get(ended[i]->id()), ended[i]) << i;
  EXPECT_EQ(store.get(running->id()), running);
  EXPECT_EQ(store.get(streamed->id()), streamed);

  now += hours(2);
  store.create("t", "ip");
  for (int i = 2; i < 5; ++i) EXPECT_EQ(store.get(ended[i]->id()), nullptr) << i;
  EXPECT_EQ(store.get(running->id()), running);
  EXPECT_EQ(store.get(streamed->id()), streamed);
  // The open stream was all that held this session, which ended at the very start, so the next
  // creation drops it.
  streamed->unsubscribe(queue);
  store.create("t", "ip");
  EXPECT_EQ(store.get(streamed->id()), nullptr);
  EXPECT_EQ(store.get(running->id()), running);
}

}  // namespace
}  // namespace lumora
