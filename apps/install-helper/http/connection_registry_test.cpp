#include "http/connection_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora {
namespace {

using namespace std::chrono_literals;

struct fakeLink : registeredLink {
  fakeLink(std::string n, connectionRegistry& r, std::vector<std::string>& log)
      : name(std::move(n)), registry(r), closed(log) {}
  void close() override {
    closed.push_back(name);
    registry.remove(this);
  }
  std::string name;
  connectionRegistry& registry;
  std::vector<std::string>& closed;
};

TEST(ConnectionRegistry, PhasesEndInTheOrderTheyBeganAndSettledLinksAreNeverCut) {
  connectionRegistry registry(100ms);
  std::vector<std::string> closed;
  fakeLink a("a", registry, closed), b("b", registry, closed), c("c", registry, closed),
      d("d", registry, closed);
  const steadyTime t0{};
  for (auto* link : {&a, &b, &c, &d}) registry.add(link);
  EXPECT_EQ(registry.size(), 4u);
  registry.await(&a, t0);
  registry.await(&b, t0 + 10ms);
  registry.await(&c, t0 + 20ms);
  registry.await(&a, t0 + 30ms);  // a's request began: its deadline starts again
  registry.settle(&c);            // c is being served

  registry.closeOverdue(t0 + 105ms);
  EXPECT_EQ(closed, std::vector<std::string>{});
  registry.closeOverdue(t0 + 110ms);
  EXPECT_EQ(closed, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(registry.closeLongestWaiting());
  EXPECT_EQ(closed, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(registry.closeLongestWaiting());  // c is served, d never waited

  registry.closeAll();
  EXPECT_EQ(closed.size(), 4u);
  EXPECT_EQ(registry.size(), 0u);
}

// The loop has a deadline to wake for only while some link waits: the hook
// that arms it runs when the first link begins to wait, the deadline is
// always that of the link waiting longest, and another hook calls it off
// when no link is open at all.
TEST(ConnectionRegistry, ADeadlineExistsOnlyWhileSomeLinkWaits) {
  connectionRegistry registry(100ms);
  std::vector<std::string> closed;
  fakeLink a("a", registry, closed), b("b", registry, closed);
  int armed = 0;
  registry.onFirstWaiting([&] { ++armed; });
  const steadyTime t0{};
  registry.add(&a);
  registry.add(&b);
  EXPECT_FALSE(registry.nextDeadline().has_value()) << "open but not waiting";
  registry.await(&a, t0);
  registry.await(&b, t0 + 10ms);
  registry.await(&a, t0 + 20ms);
  EXPECT_EQ(armed, 1);
  EXPECT_EQ(registry.nextDeadline(), t0 + 110ms);
  registry.settle(&b);
  EXPECT_EQ(registry.nextDeadline(), t0 + 120ms);
  registry.closeOverdue(t0 + 120ms);
  EXPECT_EQ(closed, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(registry.nextDeadline().has_value());
  registry.await(&b, t0 + 200ms);
  EXPECT_EQ(armed, 2);
  int gone = 0;
  registry.onLastGone([&] { ++gone; });
  registry.remove(&b);
  EXPECT_FALSE(registry.nextDeadline().has_value());
  EXPECT_EQ(gone, 1) << "the last open link went";
}

}  // namespace
}  // namespace lumora
