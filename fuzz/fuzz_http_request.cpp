// The HTTP request path without a socket. The input is read as one
// connection's bytes, the way the connection reads them: the same parser with
// the transport's limits, the same request record, the same answers to what
// cannot be read. Each request goes to the service's router, built anew per
// input with stand-in components; each reply is made as the connection makes
// it, and requests follow one another while the replies keep the connection
// alive. fuzz_http_socket drives the same path through a real loopback
// connection, far more slowly.
//
// Placeholders in the input are replaced before it is read, so that the
// fuzzer can reach the gated handlers: "@TOKEN@" becomes a valid per-tab
// token and "@SESSION@" the id of an install session made under it.
//
// Checked beyond "no crash, no sanitizer report":
//   - every request read whole gets exactly one answer (a reply or a stream),
//     also when the handler answers from another thread;
//   - every reply reads back whole with a strict parser: a status line of the
//     request's version, as many header fields as were set (no value breaks
//     its line), Content-Length equal to the body (none for 204 and 304), a
//     Content-Type whenever there is a body, Connection as decided;
//   - a stream's head is 200 with no length, chunked from HTTP/1.1, and each
//     of its pieces is one "data:" line and a blank line;
//   - the service stops with every thread it started for the input joined.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/helper_api.h"
#include "http/http_message.h"
#include "testing/components.h"

namespace {

using namespace lumora;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr const char* kOrigin = "http://localhost:3000";
constexpr auto kAnswerBound = std::chrono::seconds(10);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fuzz_http_request: %s\n", why.c_str());
  std::abort();
}

// ---- the service

// No network: a run of a few events that ends in a failure.
class scriptedInstaller : public remoteInstaller {
 public:
  void RunInstall(std::shared_ptr<installSession> session, std::string,
                  installRequest request) override {
    session->emitStage("target found", "success", "ok");
    session->emitLog("bootstrap downloaded", request.targetIp);
    session->emitStage("ssh authenticated", "failure", "no", "auth_failed");
  }
};

// Made once: the store keeps everything in memory after it is opened.
std::shared_ptr<helperStateStore> sharedStateStore() {
  char dirTemplate[] = "/tmp/lumora-fuzz-http-request-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) die("mkdtemp failed");
  const std::string dir = dirTemplate;
  auto store = testing::standInStateStore(dir + "/data");
  if (!store) die("state store: " + store.error().message);
  (void)(*store)->saveProfile("192.168.1.1", "root", "fuzz-password");
  (void)(*store)->upsertTrustedHost("192.168.1.1",
                                    "SHA256:pinnedpinnedpinnedpinnedpinnedpinnedpinned");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return *store;
}

std::shared_ptr<helperStateStore> g_state;

struct service {
  helperLimits limits;
  std::unique_ptr<helperApi> server;
  std::string token;
  std::string sessionId;
};

// A fresh service per input over the shared state: tokens, sessions and the
// task runner start empty, so that no input depends on those before it.
service makeService() {
  helperComponents c = testing::standInComponents(g_state);
  c.resolver = std::make_shared<fakes::fixedGateway>("10.0.0.1");
  c.fingerprinter =
      std::make_shared<fakes::scriptedFingerprinter>(std::map<std::string, std::string>{
          {"192.168.1.1", "SHA256:fuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfuzzfu"}});  // no network
  c.installer = std::make_shared<scriptedInstaller>();
  service s;
  s.token = c.sessionTokens->issue();
  auto session = c.sessions->create(s.token, "192.168.1.1");
  session->emitStage("target found", "success", "Роутер найден <&>");
  session->emitLog("bootstrap downloaded", "line with \"quotes\" and \x01 control");
  s.sessionId = session->id();
  s.limits.blockingLinger = std::chrono::milliseconds(0);  // a scan's thread ends with its scan
  s.server = std::make_unique<helperApi>("127.0.0.1:0", std::set<std::string>{kOrigin},
                                         std::move(c), s.limits);
  return s;
}

// ---- the client's bytes

// What the client sent, as a socket whose peer has shut its write side.
class inputStream {
 public:
  explicit inputStream(std::string_view bytes) : rest_(bytes) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    const size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(rest_));
    rest_.remove_prefix(n);
    ec = {};
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
};

// What the connection writes, kept.
class outputSink {
 public:
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    const size_t before = bytes_.size();
    bytes_.resize(before + boost::asio::buffer_size(buffers));
    boost::asio::buffer_copy(boost::asio::buffer(bytes_.data() + before, bytes_.size() - before),
                             buffers);
    ec = {};
    return bytes_.size() - before;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    return write_some(buffers, ec);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Writes a reply as the connection does: whole, or only its head for HEAD.
std::string serialize(replyMessage& res, bool headOnly) {
  outputSink sink;
  http::response_serializer<http::string_body> sr(res);
  beast::error_code ec;
  if (headOnly) {
    http::write_header(sink, sr, ec);
  } else {
    http::write(sink, sr, ec);
  }
  if (ec) die("writing a reply failed: " + ec.message());
  return sink.bytes();
}

// ---- the answers

// A stream's pieces as they come, from any thread.
class recordingStream : public replyStream {
 public:
  void begin(std::vector<streamPiece> first) override {
    std::lock_guard lock(mu_);
    for (auto& piece : first) pieces_.push_back(std::move(piece));
  }
  void push(streamPiece piece) override {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
  }
  std::vector<streamPiece> pieces() {
    std::lock_guard lock(mu_);
    return pieces_;
  }

 private:
  std::mutex mu_;
  std::vector<streamPiece> pieces_;
};

// The reply side of one request: keeps its one answer for the harness.
class recordingReply : public replyWriter {
 public:
  explicit recordingReply(unsigned version) : version_(version) {}

  void send(unsigned status, std::string body) override {
    std::lock_guard lock(mu_);
    if (answered_) die("a request was answered twice (status " + std::to_string(status) + ")");
    answered_ = true;
    status_ = status;
    body_ = std::move(body);
    sentHeaders_ = headers_;
    cv_.notify_all();
  }
  unsigned version() const { return version_; }
  bool canStream() const override { return true; }
  std::shared_ptr<replyStream> startStream(std::function<void()> onEnd) override {
    std::lock_guard lock(mu_);
    if (answered_) return nullptr;
    answered_ = true;
    head_ = streamHead(version_, headers_);
    stream_ = std::make_shared<recordingStream>();
    onEnd_ = std::move(onEnd);
    cv_.notify_all();
    return stream_;
  }

  void awaitAnswer() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kAnswerBound, [this] { return answered_; })) {
      die("a request got no answer within " + std::to_string(kAnswerBound.count()) + " s");
    }
  }
  bool answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // Read once answered; the answer never changes after.
  bool streamed() const { return stream_ != nullptr; }
  unsigned status() const { return status_; }
  std::string& body() { return body_; }
  const headerList& sentHeaders() const { return sentHeaders_; }
  const std::string& streamHeadText() const { return head_; }
  const std::shared_ptr<recordingStream>& stream() const { return stream_; }
  // The client leaves: the stream ends as the transport ends it.
  void endStream() {
    if (auto onEnd = std::exchange(onEnd_, nullptr)) onEnd();
  }

 private:
  const unsigned version_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;
  unsigned status_ = 0;
  std::string body_;
  headerList sentHeaders_;
  std::string head_;
  std::shared_ptr<recordingStream> stream_;
  std::function<void()> onEnd_;
};

// ---- the checks

std::string clip(std::string_view text) { return std::string(text.substr(0, 300)); }

// Reads a reply back with a parser of its own and holds it to what was sent.
void checkReply(const replyMessage& sent, const std::string& wire, bool headOnly) {
  http::response_parser<http::string_body> back;
  back.eager(true);
  back.skip(headOnly);
  // A redirect's Location repeats the request's target, escaped: its head
  // may be far longer than a parser's default limit.
  back.header_limit(std::numeric_limits<std::uint32_t>::max());
  back.body_limit(boost::none);
  beast::error_code ec;
  const size_t used = back.put(boost::asio::buffer(wire), ec);
  if (ec || !back.is_done() || used != wire.size())
    die("a reply that does not read back whole (" + ec.message() + "): " + clip(wire));
  const auto& got = back.get();
  const std::string statusLine = "HTTP/" + std::to_string(sent.version() / 10) + "." +
                                 std::to_string(sent.version() % 10) + " " +
                                 std::to_string(sent.result_int()) + " ";
  if (!wire.starts_with(statusLine)) die("a reply without its status line: " + clip(wire));
  if (std::distance(got.begin(), got.end()) != std::distance(sent.begin(), sent.end()))
    die("a header value broke its line: " + clip(wire));
  const unsigned status = sent.result_int();
  const bool bodiless = status == 204 || status == 304;
  const bool hasLength = got.find(http::field::content_length) != got.end();
  if (bodiless && (hasLength || !sent.body().empty()))
    die("a " + std::to_string(status) + " with a body or its length: " + clip(wire));
  if (!bodiless &&
      (!hasLength || got[http::field::content_length] != std::to_string(sent.body().size())))
    die("Content-Length is not the body's length: " + clip(wire));
  if (!headOnly && got.body() != sent.body()) die("the body read back differs: " + clip(wire));
  if (!sent.body().empty() && got[http::field::content_type].empty())
    die("a body without Content-Type: " + clip(wire));
  if (got.keep_alive() != sent.keep_alive()) die("Connection differs: " + clip(wire));
}

void checkStream(recordingReply& reply) {
  const unsigned version = reply.version();
  const std::string& head = reply.streamHeadText();
  const std::string start = version >= 11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n";
  if (!head.starts_with(start) || !head.ends_with("\r\n\r\n"))
    die("a stream head without its status line: " + clip(head));
  http::response_parser<http::empty_body> back;
  back.skip(true);
  back.header_limit(std::numeric_limits<std::uint32_t>::max());
  beast::error_code ec;
  back.put(boost::asio::buffer(head), ec);
  if (ec || !back.is_header_done()) die("a stream head that does not read back: " + clip(head));
  const auto& got = back.get();
  if (got.find(http::field::content_length) != got.end() || got.chunked() != (version >= 11))
    die("a stream head with a length, or not chunked as its version wants: " + clip(head));
  for (const streamPiece& piece : reply.stream()->pieces()) {
    const std::string_view text = *piece;
    const size_t data = text.find("\ndata: ");
    if (!text.starts_with("id: ") || data == std::string_view::npos || data == 4 ||
        text.find_first_not_of("0123456789", 4) != data || !text.ends_with("\n\n") ||
        text.find('\n', data + 1) != text.size() - 2 || text.find('\r') != std::string_view::npos)
      die("a stream piece that is not one id line and one data line: " + clip(text));
  }
}

// ---- one connection's worth of requests

// The bytes the connection writes: one composed buffer, or the serializer's
// when the reply's own fields set its framing. Checked against the message.
void writeReply(unsigned status, unsigned version, const headerList& headers, std::string body,
                bool keepAlive, bool headOnly) {
  std::string wire;
  const bool composed = composeReply(wire, status, version, headers, body, keepAlive, headOnly);
  replyMessage res = makeReply(status, version, headers, std::move(body), keepAlive);
  if (!composed) wire = serialize(res, headOnly);
  checkReply(res, wire, headOnly);
}

void writePlain(const plainReply& plain, unsigned version) {
  writeReply(plain.status, version, plain.headers(), plain.body(), false, false);
}

// Gives whether the connection stays open.
bool writeAnswer(recordingReply& reply, unsigned version, bool keepAlive, bool headOnly) {
  writeReply(reply.status(), version, reply.sentHeaders(), std::move(reply.body()), keepAlive,
             headOnly);
  return keepAlive;
}

// Reads one request and answers it; false when the connection ends there.
bool serveOne(const service& s, inputStream& in, beast::flat_buffer& buffer, unsigned& version,
              std::vector<std::shared_ptr<recordingReply>>& streams) {
  requestParser parser;
  limitRequest(parser, s.limits.http);
  beast::error_code ec;
  http::read_header(in, buffer, parser, ec);
  if (!ec) http::read(in, buffer, parser, ec);
  if (ec) {
    if (auto refusal = refusalFor(ec)) writePlain(*refusal, version);
    return false;
  }
  auto& msg = parser.get();
  version = msg.version();
  const bool keepAlive = msg.keep_alive();
  auto req = requestRecord(msg);
  if (!req) return writePlain(kBadRequest, version), false;
  const bool headOnly = req->method == "HEAD";
  auto reply = std::make_shared<recordingReply>(version);
  try {
    s.server->route(reply, *req);
  } catch (const std::exception&) {
    if (!reply->answered()) return writePlain(kHandlerFailed, version), false;
  }
  reply->awaitAnswer();
  if (reply->streamed()) {
    streams.push_back(reply);
    return false;  // the connection is the stream's now
  }
  return writeAnswer(*reply, version, keepAlive, headOnly);
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_state = sharedStateStore();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service s = makeService();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  replaceAll(bytes, "@TOKEN@", s.token);
  replaceAll(bytes, "@SESSION@", s.sessionId);

  inputStream in(bytes);
  beast::flat_buffer buffer;
  unsigned version = 11;  // a refusal before any request is read answers in HTTP/1.1
  std::vector<std::shared_ptr<recordingReply>> streams;
  while (serveOne(s, in, buffer, version, streams)) {
  }
  // Runs end and threads are joined; then each stream has all it will get.
  s.server->stop();
  for (const auto& reply : streams) {
    checkStream(*reply);
    reply->endStream();
  }
  return 0;
}
