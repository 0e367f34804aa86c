#include "install/sessions.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <thread>

namespace lumora {
namespace {

using namespace std::chrono;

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

// What a subscriber is offered, in order.
class recordingSubscriber : public eventSubscriber {
 public:
  void offer(const eventWire& wire) override {
    std::lock_guard lock(mu_);
    got_.push_back(wire);
  }
  std::vector<eventWire> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<eventWire> got_;
};

// Each event is encoded once, when it is emitted: the replay of a later
// subscriber and what every live subscriber is offered are the same bytes,
// shared, not copies.
TEST(InstallSession, EachEventIsEncodedOnceAndSharedByTheReplayAndEverySubscriber) {
  auto s = makeSession();
  auto first = std::make_shared<recordingSubscriber>();
  auto second = std::make_shared<recordingSubscriber>();
  EXPECT_TRUE(s.replayAndSubscribe(first).empty());
  s.replayAndSubscribe(second);
  for (int i = 0; i < 3; ++i) s.emitLog("packages installed", std::to_string(i));
  auto late = std::make_shared<recordingSubscriber>();
  const auto replay = s.replayAndSubscribe(late);
  s.emitStage("completed", "success", "done");

  ASSERT_EQ(replay.size(), 3u);
  const auto events = s.snapshot();
  for (size_t i = 0; i < replay.size(); ++i) {
    EXPECT_EQ(*replay[i], "id: " + std::to_string(i + 1) + "\ndata: " + toJSON(events[i]) + "\n\n");
    EXPECT_EQ(first->got().at(i).get(), replay[i].get()) << i;
    EXPECT_EQ(second->got().at(i).get(), replay[i].get()) << i;
  }
  ASSERT_EQ(late->got().size(), 1u);
  EXPECT_EQ(late->got()[0].get(), first->got().at(3).get());
  EXPECT_EQ(s.replayAndSubscribe(late).at(3).get(), late->got()[0].get());

  s.unsubscribe(first);
  s.emitLog("packages installed", "after");
  EXPECT_EQ(first->got().size(), 4u);
  EXPECT_EQ(second->got().size(), 5u);
  EXPECT_EQ(s.subscriberCount(), 2u);
}

// A stream resumed after the event with id `seen` is replayed only the later
// ones, the same shared bytes, and is offered every event after them.
TEST(InstallSession, AResumedReplayStartsAfterTheEventsSeen) {
  auto s = makeSession();
  for (int i = 0; i < 4; ++i) s.emitLog("packages installed", "same line");
  const auto all = s.replayAndSubscribe(std::make_shared<recordingSubscriber>());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[2]->starts_with("id: 3\ndata: {")) << *all[2];
  for (size_t seen : {0u, 1u, 3u, 4u, 5u, 1000u}) {
    auto subscriber = std::make_shared<recordingSubscriber>();
    const auto replay = s.replayAndSubscribe(subscriber, seen);
    ASSERT_EQ(replay.size(), seen < all.size() ? all.size() - seen : 0u) << seen;
    for (size_t i = 0; i < replay.size(); ++i)
      EXPECT_EQ(replay[i].get(), all[seen + i].get()) << seen;
  }
  s.emitStage("completed", "success", "done");
  auto late = std::make_shared<recordingSubscriber>();
  EXPECT_TRUE(s.replayAndSubscribe(late, 5).empty());
  s.emitLog("completed", "after");
  ASSERT_EQ(late->got().size(), 1u);
  EXPECT_TRUE(late->got()[0]->starts_with("id: 6\ndata: ")) << *late->got()[0];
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
  std::vector<std::vector<eventWire>> seen(kReaders);
  std::vector<std::shared_ptr<recordingSubscriber>> subscribers;
  for (int r = 0; r < kReaders; ++r) subscribers.push_back(std::make_shared<recordingSubscriber>());
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * r));
      seen[r] = s.replayAndSubscribe(subscribers[r]);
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
  for (auto& t : readers) t.join();

  // Replay then live events: every event of the backlog once, in its order.
  const auto backlog = s.replayAndSubscribe(std::make_shared<recordingSubscriber>());
  ASSERT_EQ(backlog.size(), size_t{kEmitters * kPerEmitter});
  for (int r = 0; r < kReaders; ++r) {
    auto got = seen[r];
    for (const auto& wire : subscribers[r]->got()) got.push_back(wire);
    ASSERT_EQ(got.size(), backlog.size()) << r;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].get(), backlog[i].get()) << r;
    s.unsubscribe(subscribers[r]);
  }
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
  ASSERT_TRUE(tokens.isValid(tab));
  std::vector<std::string> flood;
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

// Only the exact text a token was issued as is valid: not its digits in
// upper case, nor a part of it, nor more.
TEST(SessionTokens, OnlyTheExactTextIssuedIsValid) {
  sessionTokenStore tokens;
  const std::string t = tokens.issue();
  std::string upper = t;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& other : {upper, t.substr(0, 35), t + "0", " " + t.substr(1), t + " "}) {
    if (other == t) continue;  // a token of digits only reads the same in upper case
    EXPECT_FALSE(tokens.isValid(other)) << other;
  }
  EXPECT_TRUE(tokens.isValid(t));
}

// A long flood at the cap while one tab uses its token: the store keeps that
// token, and the newest of the flood, through any number of calls.
TEST(SessionTokens, ALongFloodAtTheCapKeepsTheTokenInUseAndTheNewest) {
  system_clock::time_point now = system_clock::now();
  sessionTokenStore tokens([&] { return now; }, tokenLimits{minutes(30), 4});
  const std::string tab = tokens.issue();
  ASSERT_TRUE(tokens.isValid(tab));
  std::vector<std::string> flood;
  for (int i = 0; i < 5000; ++i) flood.push_back(tokens.issue());
  EXPECT_EQ(tokens.size(), 4u);
  EXPECT_TRUE(tokens.isValid(tab));
  for (int i = 4997; i < 5000; ++i) EXPECT_TRUE(tokens.isValid(flood[i])) << i;
  EXPECT_FALSE(tokens.isValid(flood[4996]));
  EXPECT_FALSE(tokens.isValid(flood[0]));
  now += minutes(31);
  tokens.issue();
  EXPECT_EQ(tokens.size(), 1u);
}

// Random bytes are drawn ahead; a forked child must not hand out the ones its
// parent will.
TEST(RandomToken, AForkedChildDrawsBytesOfItsOwn) {
  randomToken(18);  // the parent has bytes drawn ahead
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string token = randomToken(18);
    const bool sent = ::write(fds[1], token.data(), token.size()) == ssize_t(token.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[36];
  ssize_t got = 0;
  while (got < ssize_t(sizeof buf)) {
    const ssize_t n = ::read(fds[0], buf + got, sizeof buf - size_t(got));
    if (n <= 0) break;
    got += n;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 36);
  EXPECT_NE(std::string(buf, 36), randomToken(18));
}

// Ended sessions stay for replay up to a count and an age; a running one, or
// one with a stream open, stays whatever its age.
TEST(InstallSessionStore, KeepsEndedSessionsUpToACountAndAnAge) {
  system_clock::time_point now = system_clock::now();
  installSessionStore store([&] { return now; }, sessionLimits{3, minutes(60)});
  auto running = store.create("t", "ip");
  auto streamed = store.create("t", "ip");
  streamed->markEnded();
  auto queue = std::make_shared<recordingSubscriber>();
  streamed->replayAndSubscribe(queue);
  std::vector<std::shared_ptr<installSession>> ended;
  for (int i = 0; i < 5; ++i) {
    now += minutes(1);
    ended.push_back(store.create("t", "ip"));
    ended.back()->emitStage("completed", "success", "done");
    ended.back()->markEnded();
  }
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
  streamed->unsubscribe(queue);
  store.create("t", "ip");
  EXPECT_EQ(store.get(streamed->id()), nullptr);
  EXPECT_EQ(store.get(running->id()), running);
}

}  // namespace
}  // namespace lumora
