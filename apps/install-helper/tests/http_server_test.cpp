// The transport's front: listening, and a stop that closes the listener and
// then every connection and stream.
#include "http_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "http_client.h"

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

}  // namespace
}  // namespace lumora
