// The transport's front: listening, its loop, and a stop that closes the
// listener and then every connection and stream.
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "testing/http_client.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

TEST(HttpServer, ListenFailuresNameTheAddressAndTheStep) {
  httpServer first({},
                   [](const std::shared_ptr<replyWriter>& w, httpRequest&&) { w->send(200, ""); });
  ASSERT_TRUE(first.listen("127.0.0.1:0").has_value());
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  httpServer second({}, [](const std::shared_ptr<replyWriter>&, httpRequest&&) {});
  auto busy = second.listen(taken);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message, "listen tcp " + taken + ": bind: address already in use");
  EXPECT_EQ(second.listen("127.0.0.1").error().message,
            "listen tcp: address 127.0.0.1: missing port in address");
}

TEST(HttpServer, StopClosesTheListenerThenEveryConnectionAndStream) {
  // A handler of the test's own: not the helper's API, not recorded for its check.
  ::unsetenv("LUMORA_API_RECORD");
  std::shared_ptr<replyStream> stream;
  httpServer server({}, [&](const std::shared_ptr<replyWriter>& w, httpRequest&& r) {
    if (r.path != "/stream") return w->send(200, "plain");
    stream = w->startStream([] {});
    stream->begin({std::make_shared<const std::string>("data: 1\n\n")});
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0").has_value());
  ASSERT_TRUE(server.start().has_value());
  testing::rawConnection idle(server.port()), streaming(server.port());
  streaming.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  streaming.readUntil([](const std::string& r) { return r.find("data: 1") != std::string::npos; });
  idle.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.readUntil([](const std::string& r) { return r.find("plain") != std::string::npos; });
  EXPECT_EQ(server.openConnections(), 2u);
  EXPECT_EQ(server.openStreams(), 1u);

  const unsigned short port = server.port();
  server.stop();
  EXPECT_EQ(server.openConnections(), 0u);
  EXPECT_EQ(server.openStreams(), 0u);
  for (auto* c : {&idle, &streaming}) {
    c->readToClose(5s);
    EXPECT_TRUE(c->peerClosed());
  }
  stream->push(std::make_shared<const std::string>("data: 2\n\n"));  // posts nowhere
  testing::rawConnection late(port);
  EXPECT_FALSE(late.connected());
  stream.reset();  // a stream is closed on its server's loop: before the server goes
}

size_t processThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(10ms);
  return condition();
}

// Every connection is served on the loop's one thread, and a stop ends it.
TEST(HttpServer, ConnectionsAreServedOnTheLoopsThreadAndStopEndsIt) {
  ::unsetenv("LUMORA_API_RECORD");
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::thread([] {}).join();  // a sanitizer starts a thread of its own with the first one
  const size_t before = processThreads();
  {
    httpServer server({}, [&](const std::shared_ptr<replyWriter>& w, httpRequest&&) {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      w->send(200, "plain");
    });
    ASSERT_TRUE(server.listen("127.0.0.1:0").has_value());
    ASSERT_TRUE(server.start().has_value());
    EXPECT_EQ(processThreads(), before + 1);
    std::vector<std::unique_ptr<testing::rawConnection>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<testing::rawConnection>(server.port()));
      clients.back()->send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
      clients.back()->readUntil([](const std::string& r) { return r.ends_with("plain"); });
    }
    EXPECT_EQ(server.openConnections(), 4u);
    server.stop();
    EXPECT_EQ(processThreads(), before);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(threads.size(), 1u);
}

// At the cap the connection that has waited longest for a request is closed
// to make room; when none waits (every connection
// is being served) the new one gets 503 and is closed.
TEST(HttpServer, AtTheCapTheLongestWaitingMakesRoomElseTheNewOneIsTurnedAway) {
  ::unsetenv("LUMORA_API_RECORD");
  httpLimits limits;
  limits.maxConnections = 4;
  std::mutex mu;
  std::vector<std::shared_ptr<replyWriter>> held;
  httpServer server(limits, [&](const std::shared_ptr<replyWriter>& w, httpRequest&& r) {
    if (r.path != "/hold") return w->send(200, "plain");
    std::lock_guard lock(mu);
    held.push_back(w);  // answered never: being served until the stop
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0").has_value());
  ASSERT_TRUE(server.start().has_value());
  std::vector<std::unique_ptr<testing::rawConnection>> idle;
  for (size_t i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<testing::rawConnection>(server.port()));
    ASSERT_TRUE(waitFor([&] { return server.openConnections() == std::min<size_t>(i + 1, 4); }));
    if (i >= 4) {
      idle[i - 4]->readToClose(2s);
      EXPECT_TRUE(idle[i - 4]->peerClosed()) << "connection " << i - 4 << " made room";
    }
  }
  for (size_t i = 4; i < 8; ++i) {
    idle[i]->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mu);
    return held.size() == 4;
  }));
  testing::rawConnection late(server.port());
  const std::string& reply = late.readToClose(5s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
  EXPECT_EQ(server.openConnections(), 4u);
  server.stop();
  held.clear();  // a connection goes before its server's loop
}

}  // namespace
}  // namespace lumora
