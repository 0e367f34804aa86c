// One connection driven without the service: a transport whose handler echoes
// each request, over real sockets.
#include "http/connection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "http/http_server.h"
#include "testing/http_client.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;

class ConnectionTest : public ::testing::Test {
 protected:
  // The transport behind a handler of the test's own: what it answers is not
  // the helper's API, so it is not recorded for the check against its document.
  void SetUp() override { ::unsetenv("LUMORA_API_RECORD"); }
  void serve(httpLimits limits) {
    server_ = std::make_unique<httpServer>(
        limits, [](const std::shared_ptr<replyWriter>& w, httpRequest&& r) {
          w->setHeader("Content-Type", "text/plain");
          const std::string text = r.method + " " + r.path + " " + r.body;
          if (r.path != "/elsewhere") return w->send(200, text);
          // Answered from another thread, as blocking work is.
          std::thread([w, text] { w->send(200, text); }).join();
        });
    ASSERT_TRUE(server_->listen("127.0.0.1:0").has_value());
    ASSERT_TRUE(server_->start().has_value());
    port_ = server_->port();
  }
  std::unique_ptr<httpServer> server_;
  unsigned short port_ = 0;
};

auto contains(const std::string& needle) {
  return [needle](const std::string& r) { return r.find(needle) != std::string::npos; };
}

TEST_F(ConnectionTest, RequestsOnOneConnectionAreAnsweredInTurnFromAnyThread) {
  serve({});
  testing::rawConnection c(port_);
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n");
  auto& raw = c.readUntil(contains("GET /elsewhere "));
  EXPECT_LT(raw.find("GET /a "), raw.find("GET /elsewhere ")) << raw;
  c.send("POST /b HTTP/1.0\r\nContent-Length: 3\r\n\r\nxyz");
  c.readToClose();
  EXPECT_TRUE(c.peerClosed());
  EXPECT_NE(c.received().find("POST /b xyz"), std::string::npos) << c.received();
  EXPECT_EQ(server_->openConnections(), 0u);
}

// Waiting for a request and reading it are two phases with a deadline each: a
// connection kept alive for most of the deadline still has the whole of it for
// its next request, counted from that request's first byte.
TEST_F(ConnectionTest, IdleKeepAliveTimeDoesNotCountAgainstTheNextRequest) {
  httpLimits limits;
  limits.requestDeadline = 1000ms;
  serve(limits);
  testing::rawConnection c(port_);
  c.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  c.readUntil(contains("GET /first "));
  std::this_thread::sleep_for(600ms);  // idle keep-alive, within its deadline
  c.send("POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
  std::this_thread::sleep_for(600ms);  // the body comes within the request's own deadline
  c.send("body");
  auto& raw = c.readUntil(contains("POST /second body"), 5s);
  EXPECT_NE(raw.find("POST /second body"), std::string::npos) << raw;
  EXPECT_FALSE(c.peerClosed());

  // Each phase still has its deadline: a request that never ends is cut off.
  c.send("POST /third HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbo");
  c.readToClose(5s);
  EXPECT_TRUE(c.peerClosed());
  EXPECT_EQ(c.received().find("POST /third"), std::string::npos);
}

}  // namespace
}  // namespace lumora
