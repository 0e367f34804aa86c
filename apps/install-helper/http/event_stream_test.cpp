// Event streams driven without the service: a transport whose handler turns
// every request into a stream that begins with a given replay.
#include "http/event_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "http/http_server.h"
#include "testing/http_client.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using piece = std::shared_ptr<const std::string>;

piece numbered(size_t i) {
  std::string text = "data: " + std::to_string(i);
  text.resize(100, '.');
  return std::make_shared<const std::string>(text + "\n\n");
}

// The numbers of the pieces in a body, in order.
std::vector<size_t> numbersIn(const std::string& body) {
  std::vector<size_t> out;
  for (size_t at = body.find("data: "); at != std::string::npos; at = body.find("data: ", at + 1))
    out.push_back(std::stoul(body.substr(at + 6, 12)));
  return out;
}

bool waitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class EventStreamTransportTest : public ::testing::Test {
 protected:
  // The transport behind a handler of the test's own: what it answers is not
  // the helper's API, so it is not recorded for the check against its document.
  void SetUp() override { ::unsetenv("LUMORA_API_RECORD"); }
  void serve(httpLimits limits) {
    server_ = std::make_unique<httpServer>(
        limits, [this](const std::shared_ptr<replyWriter>& w, httpRequest&& r) {
          if (r.path != "/s" && r.path != "/later") return w->send(200, "not a stream");
          w->setHeader("Content-Type", "text/event-stream");
          auto stream = w->startStream([this] { ended_ = true; });
          if (r.path != "/later") stream->begin(replay_);  // "/later": the test begins it
          std::lock_guard lock(mu_);
          stream_ = stream;
        });
    ASSERT_TRUE(server_->listen("127.0.0.1:0").has_value());
    ASSERT_TRUE(server_->start().has_value());
    port_ = server_->port();
  }
  std::shared_ptr<replyStream> stream() {
    std::lock_guard lock(mu_);
    return stream_;
  }

  std::vector<piece> replay_;
  std::unique_ptr<httpServer> server_;
  unsigned short port_ = 0;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::shared_ptr<replyStream> stream_;
};

// A client that cannot keep up is never thinned: what it gets is every piece
// up to some point, and then the end of the stream (a browser reconnects and
// the replay gives it every event).
TEST_F(EventStreamTransportTest, AStreamThatCannotKeepUpIsEndedNotThinned) {
  serve({});
  testing::rawConnection c(port_);
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitFor([&] { return stream() != nullptr; }));
  constexpr size_t kPieces = 200'000;  // 20 MB: far more than the socket buffers hold
  for (size_t i = 0; i < kPieces; ++i) stream()->push(numbered(i));
  ASSERT_TRUE(waitFor([&] { return ended_.load(); }));
  c.readToClose();
  EXPECT_TRUE(c.peerClosed());
  const auto got = numbersIn(testing::parseReply(c.received()).body);
  ASSERT_LT(got.size(), kPieces);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i) << "a gap before piece " << got[i];
  EXPECT_EQ(server_->openStreams(), 0u);
}

// A replay far larger than one slice reaches a reading client whole and in
// order, then live pieces; other requests are answered meanwhile; the stream
// holds references to the shared pieces only until they are written.
TEST_F(EventStreamTransportTest, ALargeReplayIsWrittenInSlicesAndThenLivePieces) {
  constexpr size_t kReplay = 50'000;
  for (size_t i = 0; i < kReplay; ++i) replay_.push_back(numbered(i));
  serve({});
  testing::rawConnection c(port_);
  c.send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  testing::rawConnection other(port_);
  other.send("GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(
      other.readUntil([](const std::string& r) { return !r.empty(); }).starts_with("HTTP/1.1 200"));

  ASSERT_TRUE(waitFor([&] { return stream() != nullptr; }));
  stream()->push(numbered(kReplay));
  auto& raw = c.readUntil(
      [](const std::string& r) {
        return r.find("data: 50000", r.size() > 4096 ? r.size() - 4096 : 0) != std::string::npos;
      },
      30s);
  const auto got = numbersIn(testing::dechunk(raw.substr(raw.find("\r\n\r\n") + 4)));
  ASSERT_GE(got.size(), kReplay + 1);
  for (size_t i = 0; i <= kReplay; ++i) ASSERT_EQ(got[i], i);
  EXPECT_TRUE(waitFor([&] { return replay_.front().use_count() == 1; }));
  EXPECT_FALSE(ended_.load());
}

// A client that ends its side after the request still gets what is queued,
// also when its end is seen before the handler, on another thread, begins the
// stream.
TEST_F(EventStreamTransportTest, AHalfClosedClientGetsTheReplayThenTheEnd) {
  for (size_t i = 0; i < 3; ++i) replay_.push_back(numbered(i));
  serve({});
  for (const std::string path : {"/s", "/later"}) {
    SCOPED_TRACE(path);
    ended_ = false;
    {
      std::lock_guard lock(mu_);
      stream_.reset();
    }
    testing::rawConnection c(port_);
    c.send("GET " + path + " HTTP/1.0\r\n\r\n");
    ::shutdown(c.fd(), SHUT_WR);
    if (path == "/later") {
      ASSERT_TRUE(waitFor([&] { return stream() != nullptr; }));
      std::this_thread::sleep_for(100ms);  // time for the stream's loop to see the end
      stream()->begin(replay_);
    }
    c.readToClose();
    EXPECT_TRUE(c.peerClosed());
    const auto& raw = c.received();
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
    EXPECT_EQ(numbersIn(raw), (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(waitFor([&] { return ended_.load(); }));
  }
}

}  // namespace
}  // namespace lumora
