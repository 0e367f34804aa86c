// The HTTP API over real sockets: an in-process server with fake discovery and
// installer, a real state store in a temporary directory.
#include "api/helper_api.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/components.h"
#include "testing/fakes.h"
#include "testing/http_client.h"
#include "testing/scratch_files.h"
#include "version.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using testing::httpReply;
using testing::request;

// Raw requests further down spell this origin out by hand in their Origin line, so a change here
// has to be made there too, or those requests meet the 403 of the origin gate.
constexpr const char* kOrigin = "http://localhost:3000";
// A second allowed origin, which shows that a token issued to one allowed origin also passes from
// another.
constexpr const char* kOtherOrigin = "https://panel.example";

// Runs a real helperApi on a loopback port for each test and keeps its components outside the
// server, so that a test can restart it with other limits without losing its tokens, sessions or
// profiles. The server answers on its own threads, so whatever a test changes while it runs needs
// a lock or an atomic.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path() / "state";
    // The store asks for the time through this callback, so a test sets the stamp of a profile by
    // assigning stateNow_ before it saves.
    auto store = newHelperStateStore(dir_.string(), secrets_, [this] { return stateNow_.load(); });
    ASSERT_TRUE(store.has_value()) << store.error().message;
    helperComponents c = testing::standInComponents(std::move(*store));
    c.sessionTokens = std::make_shared<sessionTokenStore>([this] { return tokenNow(); });
    c.resolver = std::make_shared<fakes::fixedGateway>("192.168.1.1");
    // Only the gateway has a scripted host key. The other addresses that discovery tries therefore
    // come back as unreachable, which the scan test relies on.
    c.fingerprinter = std::make_shared<fakes::scriptedFingerprinter>(
        std::map<std::string, std::string>{{"192.168.1.1", "SHA256:abc<def>"}});
    c.installer = installer_;
    components_ = c;
    start({});
  }
  // (Re)starts the server with the given limits, on the same components.
  void start(const helperLimits& limits) {
    // The old server is destroyed before the new one is made. A plain assignment would build the
    // new one first, and for a while two servers would work on the same components.
    server_.reset();
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The real
    // port is known only once serveInBackground has bound it.
    server_ = std::make_unique<helperApi>(
        "127.0.0.1:0", std::set<std::string>{kOrigin, kOtherOrigin}, components_, limits);
    auto port = server_->serveInBackground();
    ASSERT_TRUE(port.has_value()) << port.error().message;
    port_ = *port;
  }
  void TearDown() override {
    // Must come before the reset: destroying the server waits for running installs, and a run
    // still held back by a failed test would make the teardown hang.
    installer_->release();
    server_.reset();  // stops it: every connection ends
  }

  // The token store calls this from the server's threads while the test moves the offset, hence
  // the lock in both functions. The time is the real clock plus the offset, so it also moves on by
  // itself.
  std::chrono::system_clock::time_point tokenNow() {
    std::lock_guard lock(clockMu_);
    return std::chrono::system_clock::now() + tokenOffset_;
  }
  void advanceTokenClock(std::chrono::system_clock::duration d) {
    std::lock_guard lock(clockMu_);
    tokenOffset_ += d;
  }

  std::string healthToken(const std::string& origin = kOrigin) {
    auto reply = request(port_, "GET", "/health", {{"Origin", origin}});
    // The searched text is 16 characters long and a token 36, which gives the two numbers of the
    // cut below. When no token is found the result is empty, and later calls that use it are
    // refused with 401.
    auto at = reply.body.find("\"sessionToken\":\"");
    return at == std::string::npos ? "" : reply.body.substr(at + 16, 36);
  }

  httpReply install(const std::string& token, const std::string& body) {
    return request(port_, "POST", "/install",
                   {{"Origin", kOrigin}, {"X-Lumora-Install-Session", token}}, body);
  }

  // The very store the server reads, so a profile saved here appears in the next health reply.
  helperStateStore& state() { return *server_->components().state; }

  testing::tempDir scratch_{"server-test"};
  std::filesystem::path dir_;
  std::shared_ptr<fakes::memorySecrets> secrets_ = std::make_shared<fakes::memorySecrets>();
  std::shared_ptr<fakes::recordingInstaller> installer_ =
      std::make_shared<fakes::recordingInstaller>();
  std::atomic<instant> stateNow_{instant{}};
  std::mutex clockMu_;
  std::chrono::system_clock::duration tokenOffset_{};
  helperComponents components_;
  // Declared after the clocks and components that its threads use, so it would be destroyed before
  // them even if TearDown had not already reset it.
  std::unique_ptr<helperApi> server_;
  unsigned short port_ = 0;
};

// Checks that an allowed origin is named, but not which one; tests that care about its value
// compare it themselves.
bool hasCors(const httpReply& r) {
  return r.has("access-control-allow-origin") && r.get("vary") == "Origin" &&
         r.get("access-control-allow-headers") == "content-type, x-lumora-install-session" &&
         r.get("access-control-allow-methods") == "GET, POST, OPTIONS";
}

TEST_F(ServerTest, GatesRunInOrderAndOnlyPassedOriginsGetCorsHeaders) {
  const std::string token = healthToken();
  struct gateCase {
    const char* name;
    std::string method, target, origin, token;
    int status;
    std::string body;  // exact, or empty to skip
    bool cors;
  };
  // The rows pin the order preflight, method, origin, token. A foreign origin with a wrong method
  // gets 405 and not 403, so the method gate comes first. A 405 has no CORS headers because the
  // origin gate that sets them has not run yet, while a 401 has them because it comes after that
  // gate.
  const gateCase cases[] = {
      {"preflight from an allowed origin", "OPTIONS", "/scan", kOrigin, "", 204, "", true},
      {"preflight to an event stream", "OPTIONS", "/events/whatever", kOrigin, "", 204, "", true},
      {"preflight from a foreign origin", "OPTIONS", "/health", "https://evil.example", "", 403,
       "Origin is not allowed.\n", false},
      {"wrong method before the origin gate", "POST", "/health", "https://evil.example", "", 405,
       "Method not allowed.\n", false},
      {"lower-case method is no preflight", "options", "/health", kOrigin, "", 405,
       "Method not allowed.\n", false},
      {"HEAD on the event stream", "HEAD", "/events/x", kOrigin, "", 405, "", false},
      {"GET on scan", "GET", "/scan", kOrigin, "", 405, "Method not allowed.\n", false},
      {"no origin", "GET", "/health", "", "", 403, "Origin is not allowed.\n", false},
      {"origin differing in case", "GET", "/health", "http://LOCALHOST:3000", "", 403, "", false},
      {"origin with a trailing slash", "GET", "/health", "http://localhost:3000/", "", 403, "",
       false},
      {"valid token from a foreign origin", "POST", "/scan", "https://evil.example", token, 403, "",
       false},
      {"scan without a token", "POST", "/scan", kOrigin, "", 401,
       "Missing or invalid per-tab session token.\n", true},
      {"scan with a never-issued token", "POST", "/scan", kOrigin, std::string(36, 'a'), 401, "",
       true},
      {"scan with a blank-padded token", "POST", "/scan", kOrigin, "  " + token + " ", 200, "",
       true},
      {"token from another allowed origin", "POST", "/scan", kOtherOrigin, token, 200, "", true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers;
    // An empty field leaves the header out altogether, so the row "no origin" sends no Origin line
    // rather than a blank one.
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    if (!c.token.empty()) headers["X-Lumora-Install-Session"] = c.token;
    auto reply = request(port_, c.method, c.target, headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Rows without a body text check the status and the CORS headers alone. The HEAD row needs
    // this, since a reply to HEAD carries no body to compare.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.name;
      EXPECT_EQ(reply.get("content-type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(reply.get("x-content-type-options"), "nosniff") << c.name;
    }
    EXPECT_EQ(hasCors(reply), c.cors) << c.name;
    // A 204 has no body, and HTTP forbids a Content-Length on it.
    if (c.status == 204) {
      EXPECT_FALSE(reply.has("content-length")) << c.name;
    }
  }
}

// The gate trims the header before the lookup and echoes the stored origin, not the text received.
// A browser compares the echoed value exactly, so blanks left in it would make the page's request
// fail.
TEST_F(ServerTest, OriginWithBlanksIsAllowedAndEchoedTrimmed) {
  auto reply = request(port_, "GET", "/health", {{"Origin", "  http://localhost:3000 "}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.get("access-control-allow-origin"), "http://localhost:3000");
}

TEST_F(ServerTest, PathRouterRedirectsUncleanPathsAndAnswersUnknownOnes) {
  struct routeCase {
    const char* target;
    int status;
    std::string location;  // for 307
  };
  // Redirects keep the query as it was received. A ".." drops the segment before it, so
  // "/scan/../health" becomes "/health". "/health/" is already clean, because a trailing slash is
  // kept, but it equals no route and so ends in 404 instead of a redirect.
  const routeCase cases[] = {
      {"/events", 307, "/events/"},
      {"/events?token=a&b=c", 307, "/events/?token=a&b=c"},
      {"//health", 307, "/health"},
      {"/scan/../health?x=1", 307, "/health?x=1"},
      {"/events/./abc/", 307, "/events/abc/"},
      {"/health/", 404, ""},
      {"/", 404, ""},
      {"/unknown", 404, ""},
  };
  for (const auto& c : cases) {
    auto reply = request(port_, "GET", c.target, {{"Origin", kOrigin}});
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.status == 307) {
      EXPECT_EQ(reply.get("location"), c.location) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "404 page not found\n") << c.target;
      // The router answers unknown paths before any gate has run, so even an allowed origin gets
      // no CORS headers here.
      EXPECT_FALSE(hasCors(reply)) << c.target;
    }
  }
}

TEST_F(ServerTest, TokensExpireAfterThirtyMinutesAndStayRemoved) {
  const std::string token = healthToken();
  auto scan = [&] {
    return request(port_, "POST", "/scan",
                   {{"Origin", kOrigin}, {"X-Lumora-Install-Session", token}})
        .status;
  };
  // The offsets add up to 29:59, then 30:01, then 20:01 after the token was issued. The first
  // check leaves one second for the real time the test itself takes. The second shows that the
  // scan just before did not extend the token's life.
  advanceTokenClock(29min + 59s);
  EXPECT_EQ(scan(), 200);
  advanceTokenClock(2s);
  EXPECT_EQ(scan(), 401);
  advanceTokenClock(-10min);  // even within its former life, a removed token stays refused
  EXPECT_EQ(scan(), 401);
}

TEST_F(ServerTest, HealthIssuesFreshTokensAndListsProfilesRecentFirst) {
  // With no profile saved yet, both replies come from the prepared frame with the token put in the
  // middle, whereas the reply further down is encoded in full.
  const std::string a = healthToken(), b = healthToken();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b})
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;

  using namespace std::chrono;
  const instant ten = sys_days{2026y / May / 1} + 10h;
  // The clock is set before each save, since the save takes its stamp from it. The second profile
  // is stamped an hour and half a second later and must therefore be listed first.
  stateNow_ = ten;
  ASSERT_TRUE(state().saveProfile("10.0.0.1", "root", "pw-a").has_value());
  stateNow_ = ten + 1h + 500ms;
  ASSERT_TRUE(state().saveProfile("<b>&", "root", "pw-b").has_value());

  auto reply = request(port_, "GET", "/health", {{"Origin", kOrigin}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.get("content-type"), "application/json; charset=utf-8");
  // The token differs in every reply, so it is taken out of this one and put into the expected
  // text; everything else is compared exactly. That includes the half second written as ".5Z"
  // without trailing zeros, and the absence of any password.
  const std::string token = reply.body.substr(reply.body.find("\"sessionToken\":\"") + 16, 36);
  EXPECT_EQ(
      reply.body,
      R"({"service":"lumora-install-helper","version":"0.1.0","sessionToken":")" + token +
          R"(","capabilities":{"scan":true,"install":true,"events":true,"secureStorage":true},)"
          R"("savedCredentialProfiles":[)"
          R"({"id":"root@\u003cb\u003e\u0026","label":"root@\u003cb\u003e\u0026","username":"root","lastUsedAt":"2026-05-01T11:00:00.5Z"},)"
          R"({"id":"root@10.0.0.1","label":"root@10.0.0.1","username":"root","lastUsedAt":"2026-05-01T10:00:00Z"}]})"
          "\n");
}

TEST_F(ServerTest, ScanReturnsDiscoveryResultWithTheRecommendation) {
  // The body is deliberately not JSON: the scan handler never looks at it, so it must not cause a
  // refusal.
  auto reply = request(port_, "POST", "/scan",
                       {{"Origin", kOrigin}, {"X-Lumora-Install-Session", healthToken()}},
                       "not json at all");
  ASSERT_EQ(reply.status, 200);
  // The gateway comes first and is the recommendation. Candidates that could not be reached have
  // no hostKeyFingerprint member at all, rather than an empty one.
  EXPECT_EQ(
      reply.body,
      R"({"recommendedTargetIp":"192.168.1.1","candidates":[)"
      R"({"ip":"192.168.1.1","source":"default_gateway","sshReachable":true,"fingerprintState":"new","hostKeyFingerprint":"SHA256:abc\u003cdef\u003e","recommended":true},)"
      R"({"ip":"192.168.98.1","source":"known_ip","sshReachable":false,"fingerprintState":"unknown","recommended":false},)"
      R"({"ip":"192.168.99.1","source":"known_ip","sshReachable":false,"fingerprintState":"unknown","recommended":false}]})"
      "\n");
}

// The checks run in a fixed order: the body must decode, then targetIp must not be blank, then the
// two credentials must exclude each other. Each row is built to fail at one of these or to pass
// them all.
TEST_F(ServerTest, InstallBodyRules) {
  const std::string token = healthToken();
  struct bodyCase {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // A JSON null decodes to an empty request, so it fails on the missing targetIp and not as bad
  // JSON. A targetIp of blanks counts as missing, but a password of one blank counts as given,
  // because only targetIp is trimmed for its check. Text after the first value is ignored, since
  // the parser stops where that value ends.
  const bodyCase cases[] = {
      {"empty body", "", 400, "Request body must be valid JSON.\n"},
      {"blank body", "  \n", 400, "Request body must be valid JSON.\n"},
      {"truncated object", R"({"targetIp":"1.2.3.4")", 400, "Request body must be valid JSON.\n"},
      {"number as targetIp", R"({"targetIp":7})", 400, "Request body must be valid JSON.\n"},
      {"string as saveProfile", R"({"targetIp":"1.2.3.4","saveProfile":"yes"})", 400,
       "Request body must be valid JSON.\n"},
      {"array at the top", R"([1])", 400, "Request body must be valid JSON.\n"},
      {"null body", "null", 400, "targetIp is required.\n"},
      {"empty object", "{}", 400, "targetIp is required.\n"},
      {"blank targetIp", R"({"targetIp":" \t"})", 400, "targetIp is required.\n"},
      {"unicode blanks as targetIp", R"({"targetIp":"\u00a0\u3000"})", 400,
       "targetIp is required.\n"},
      {"both credentials",
       R"({"targetIp":"1.2.3.4","password":" ","credentialProfileId":"root@1.2.3.4"})", 400,
       "password and credentialProfileId are mutually exclusive.\n"},
      {"profile with empty password",
       R"({"targetIp":"1.2.3.4","password":"","credentialProfileId":"p"})", 202, ""},
      {"neither credential", R"({"targetIp":"1.2.3.4"})", 202, ""},
      {"trailing text ignored", R"({"targetIp":"1.2.3.4"} trailing {)", 202, ""},
      {"lone surrogate escape read as U+FFFD", R"({"targetIp":"1.2.3.4","password":"\udc00"})", 202,
       ""},
  };
  for (const auto& c : cases) {
    // Four rows are accepted and start a run. That stays below the default cap of eight even if
    // none of the runs has ended, so no row can get a 503 by accident.
    auto reply = install(token, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(reply.body, c.error) << c.name;
    }
    // Even the refusals carry the CORS headers, as the origin gate has passed by then; without
    // them the page could not read the error text.
    EXPECT_TRUE(hasCors(reply)) << c.name;
  }
}

// The keys differ in case from the field names, one member is unknown and one is null. They must
// be matched, skipped and left empty, in that order.
TEST_F(ServerTest, InstallStartsARunWithTheRequestAsReceived) {
  const std::string token = healthToken();
  auto reply =
      install(token,
              "{\"TargetIP\":\" 192.168.1.1 \",\"PASSWORD\":\"p\xFFw\",\"saveprofile\":true,"
              "\"unknown\":[1,{}],\"credentialProfileId\":null}");
  ASSERT_EQ(reply.status, 202);
  EXPECT_EQ(reply.get("content-type"), "application/json; charset=utf-8");
  // The run has its own thread and the 202 may arrive before it begins, so the test waits for the
  // recorded run instead of reading it at once.
  auto run = installer_->waitForRun(0);
  ASSERT_TRUE(run.session);
  EXPECT_EQ(reply.body, "{\"sessionId\":\"" + run.session->id() + "\"}\n");
  EXPECT_EQ(run.session->id().size(), 24u);
  EXPECT_EQ(run.origin, kOrigin);
  // The blanks are trimmed for the emptiness check alone; the installer and the session both get
  // the text as it was sent.
  EXPECT_EQ(run.request.targetIp, " 192.168.1.1 ");
  EXPECT_EQ(run.session->targetIP(), " 192.168.1.1 ");
  // The byte 0xFF cannot occur in UTF-8. It arrives as U+FFFD, which is the three bytes EF BF BD,
  // instead of making the whole body invalid.
  EXPECT_EQ(run.request.password, "p\xEF\xBF\xBDw");
  EXPECT_TRUE(run.request.saveProfile);
  EXPECT_TRUE(run.request.credentialProfileId.empty());

  // The same token and target may start another run, which gets a session of its own.
  auto second = install(token, R"({"targetIp":"192.168.1.1"})");
  ASSERT_EQ(second.status, 202);
  EXPECT_NE(installer_->waitForRun(1).session->id(), run.session->id());
}

TEST_F(ServerTest, OversizedBodyIsRefusedWithoutReadingItAll) {
  // The header announces 2,000,000 bytes and only 64 KiB follow. The refusal must therefore come
  // from the announced length; a server that first waited for the whole body would not answer
  // here. The request has no token either, so 413 also shows that the size is checked before the
  // handler's gates.
  testing::rawConnection c(port_);
  c.send(
      "POST /install HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000\r\nContent-Length: "
      "2000000\r\n\r\n");
  c.send(std::string(64 * 1024, 'x'));
  auto reply = testing::parseReply(c.readToClose());
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "Request body too large.\n");
}

// ---- event streams -------------------------------------------------------------

class EventStreamTest : public ServerTest {
 protected:
  std::shared_ptr<installSession> newSession(const std::string& token) {
    auto reply = install(token, R"({"targetIp":"192.168.1.1"})");
    EXPECT_EQ(reply.status, 202);
    // runs_ is the index of the next run the installer will record. It stays right only while
    // accepted installs go through this function; a refused one records no run and so does not
    // shift it.
    return installer_->waitForRun(runs_++).session;
  }
  std::unique_ptr<testing::rawConnection> openStream(const std::string& target,
                                                     const std::string& extraHeaders = "") {
    // Returns as soon as the request is sent, when the server may not have seen it yet. Tests that
    // need a live subscriber wait for subscriberCount. Extra headers must each bring their own
    // line end, because the blank line that ends the header is added right after them.
    auto c = std::make_unique<testing::rawConnection>(port_);
    c->send("GET " + target + " HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost:3000\r\n" +
            extraHeaders + "\r\n");
    return c;
  }
  size_t runs_ = 0;
};

// Complete events in a raw streamed reply.
size_t countEvents(const std::string& raw) {
  const size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos) return 0;
  // Chunk framing is removed first, since a chunk border could otherwise fall between the two line
  // ends that close an event.
  const std::string body = testing::dechunk(raw.substr(head + 4));
  size_t n = 0;
  // An event ends with an empty line, and its JSON holds no raw line end, so each pair of line
  // ends is one whole event. An event still cut short is not counted: "id: 1", "data: a", an empty
  // line and then "id: 2" give 1.
  for (size_t at = body.find("\n\n"); at != std::string::npos; at = body.find("\n\n", at + 2)) ++n;
  return n;
}

// The stream's bytes for `events` from the one at `from` on: each an id line
// (its position in the session, from 1) and a data line.
std::string frames(const std::vector<installEvent>& events, size_t from = 0) {
  std::string out;
  // The id counts from the start of the session and not from the first event sent. With six events
  // and a start of 5, the result is the single event with id 6.
  for (size_t i = from; i < events.size(); ++i) {
    out += "id: " + std::to_string(i + 1) + "\ndata: " + toJSON(events[i]) + "\n\n";
  }
  return out;
}

// Polls every 10 ms for state that the server's threads change. The condition is tried before the
// deadline is looked at, so it gets at least one try, and a timeout gives false so that the
// caller's check reports it.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(EventStreamTest, RefusalsComeInOrder) {
  // The second token is valid in the token store but did not start this session, so it must not
  // open the session's stream.
  const std::string token = healthToken(), otherTab = healthToken();
  auto session = newSession(token);
  const std::string base = "/events/" + session->id();
  struct refusal {
    std::string target;
    int status;
    std::string body;
  };
  // The session is looked up before the token, so an unknown id gives 404 even with a wrong token.
  // Everything after "/events/" is the id, which makes an empty rest or "/more" behind a real id
  // just another unknown one. When token is given twice the first value counts, so a correct
  // second one does not help.
  const refusal cases[] = {
      {"/events/nope?token=wrong", 404, "Install session was not found.\n"},
      {"/events/?token=" + token, 404, "Install session was not found.\n"},
      {base + "/more?token=" + token, 404, "Install session was not found.\n"},
      {"/events/" + std::string(session->id()).replace(0, 1, "X") + "?token=" + token, 404, ""},
      {base, 401, "Session token is invalid.\n"},
      {base + "?token=%20%20", 401, "Session token is invalid.\n"},
      {base + "?token=" + otherTab, 401, ""},
      {base + "?token=wrong&token=" + token, 401, ""},
  };
  for (const auto& c : cases) {
    auto reply = request(port_, "GET", c.target, {{"Origin", kOrigin}});
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
    EXPECT_TRUE(hasCors(reply)) << c.target;
  }
}

TEST_F(EventStreamTest, EmptyBacklogSendsNothingUntilTheFirstEvent) {
  const std::string token = healthToken();
  auto session = newSession(token);
  advanceTokenClock(45min);  // the tab's own token opens its stream after expiring in the store
  // Both "%20" and "+" in a query decode to a blank, and the handler trims these before it
  // compares the token.
  auto stream = openStream("/events/" + session->id() + "?token=%20" + token + "+");
  // Not even the status line comes while the session has no events, so the test can only wait a
  // short while and see that nothing arrived.
  stream->readUntil([](const std::string& r) { return !r.empty(); }, 300ms);
  EXPECT_EQ(stream->received(), "");

  session->emitStage("helper detected", "success", "line one\nline two");
  auto& raw = stream->readUntil([](const std::string& r) { return countEvents(r) == 1; });
  auto reply = testing::parseReply(raw);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.get("content-type"), "text/event-stream");
  EXPECT_EQ(reply.get("cache-control"), "no-cache");
  EXPECT_EQ(reply.get("connection"), "keep-alive");
  EXPECT_TRUE(hasCors(reply));
  const installEvent event = session->snapshot().at(0);
  EXPECT_EQ(reply.body, "id: 1\ndata: " + toJSON(event) + "\n\n");
  // The message held a line break. It must stay escaped inside the JSON, because a raw one would
  // end the data line early and break the event in two.
  EXPECT_EQ(toJSON(event).find('\n'), std::string::npos);
}

TEST_F(EventStreamTest, TwoStreamsGetReplayThenLiveEventsInOrder) {
  const std::string token = healthToken();
  auto session = newSession(token);
  // These three exist before the streams open and so arrive as replay, while the five emitted
  // further down arrive live.
  for (int i = 0; i < 3; ++i) session->emitLog("bootstrap downloaded", "old " + std::to_string(i));
  auto first = openStream("/events/" + session->id() + "?token=" + token);
  auto second = openStream("/events/" + session->id() + "?token=" + token);
  for (auto* s : {first.get(), second.get()})
    s->readUntil([](const std::string& r) { return countEvents(r) == 3; });
  ASSERT_TRUE(waitFor([&] { return session->subscriberCount() == 2; }));
  for (int i = 0; i < 5; ++i) session->emitLog("packages installed", "new " + std::to_string(i));

  // Both streams are compared with one and the same text of eight events, ids 1 to 8. A gap, a
  // repeat or a swap where the replay meets the live events would show up here.
  const std::string expected = frames(session->snapshot());
  for (auto* s : {first.get(), second.get()}) {
    auto& raw = s->readUntil([](const std::string& r) { return countEvents(r) == 8; });
    EXPECT_EQ(testing::parseReply(raw).body, expected);
  }
}

// A stream resumes after the event named by Last-Event-ID (what EventSource
// sends when it reconnects), else by the query parameter lastEventId: its
// replay is the later events only. Two identical lines are two events.
TEST_F(EventStreamTest, AStreamResumesAfterTheLastEventId) {
  const std::string token = healthToken();
  auto session = newSession(token);
  // The session gets five events, so a client that has seen n of them must receive exactly 5 - n.
  session->emitStage("helper detected", "success", "m");
  for (int i = 0; i < 3; ++i) session->emitLog("packages installed", "the same line");
  session->emitStage("packages installed", "success", "m");
  const std::string base = "/events/" + session->id() + "?token=" + token;
  struct resume {
    std::string query;
    std::string headers;
    size_t seen;
  };
  // A header with text in it wins over the query, and a blank one falls back to it. The whole text
  // must be an unsigned number: "2x", "-1" and "two" count as 0, which replays everything.
  // Replaying too much is the milder outcome, as the ids let a client recognise what it already
  // has.
  const resume cases[] = {
      {"", "", 0},
      {"", "Last-Event-ID: 2\r\n", 2},
      {"&lastEventId=3", "", 3},
      {"&lastEventId=%204%20", "", 4},
      {"&lastEventId=1", "Last-Event-ID: 2\r\n", 2},  // the header is EventSource's newer word
      {"&lastEventId=1", "Last-Event-ID:  \r\n", 1},
      {"", "Last-Event-ID: 0\r\n", 0},
      {"", "Last-Event-ID: two\r\n", 0},
      {"&lastEventId=-1", "", 0},
      {"&lastEventId=2x", "", 0},
  };
  const auto events = session->snapshot();
  for (const auto& c : cases) {
    auto stream = openStream(base + c.query, c.headers);
    // With 2 events seen, for example, the wait is for three events, and the frames compared are
    // those with ids 3, 4 and 5.
    auto& raw = stream->readUntil(
        [&](const std::string& r) { return countEvents(r) == events.size() - c.seen; });
    EXPECT_EQ(testing::parseReply(raw).body, frames(events, c.seen)) << c.query << " " << c.headers;
  }

  // Resumed after the last event: nothing is replayed, the next one comes.
  ASSERT_TRUE(waitFor([&] { return session->subscriberCount() == 0; }));
  auto stream = openStream(base, "Last-Event-ID: 5\r\n");
  // The replay is empty and sends nothing that could be waited for, so the subscription itself is
  // awaited before the sixth event is emitted.
  ASSERT_TRUE(waitFor([&] { return session->subscriberCount() == 1; }));
  session->emitStage("completed", "success", "done");
  auto& raw = stream->readUntil([](const std::string& r) { return countEvents(r) == 1; });
  EXPECT_EQ(testing::parseReply(raw).body, frames(session->snapshot(), 5));
}

TEST_F(EventStreamTest, HttpOneZeroClientGetsTheStreamWithoutChunkFraming) {
  const std::string token = healthToken();
  auto session = newSession(token);
  session->emitStage("helper detected", "success", "m");
  testing::rawConnection c(port_);
  c.send("GET /events/" + session->id() + "?token=" + token +
         " HTTP/1.0\r\nOrigin: http://localhost:3000\r\n\r\n");
  // Begins with the end of the header, so the first event has to follow it directly. A chunk size
  // in between would keep this text from being found.
  const std::string expected = "\r\n\r\nid: 1\ndata: " + toJSON(session->snapshot().at(0)) + "\n\n";
  auto& raw =
      c.readUntil([&](const std::string& r) { return r.find(expected) != std::string::npos; });
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find(expected), std::string::npos) << raw;
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
}

TEST_F(EventStreamTest, ClientThatLeavesAnIdleStreamReleasesItsQueue) {
  const std::string token = healthToken();
  auto session = newSession(token);
  session->emitStage("helper detected", "success", "m");
  auto stream = openStream("/events/" + session->id() + "?token=" + token);
  stream->readUntil([](const std::string& r) { return countEvents(r) == 1; });
  ASSERT_TRUE(waitFor([&] { return session->subscriberCount() == 1; }));
  // No event is emitted after the close, so the server has to notice it from the connection itself
  // and not from a failed write.
  stream->close();
  EXPECT_TRUE(waitFor([&] { return session->subscriberCount() == 0; }, 5s));
  EXPECT_EQ(request(port_, "GET", "/health", {{"Origin", kOrigin}}).status, 200);
}

// A burst far larger than the stream queue, as a command's last output comes:
// a client that reads gets every event, the final one included.
TEST_F(EventStreamTest, AReadingClientGetsEveryEventOfABurst) {
  const std::string token = healthToken();
  auto session = newSession(token);
  session->emitStage("helper detected", "success", "start");
  auto stream = openStream("/events/" + session->id() + "?token=" + token);
  // The first event and the subscription are awaited so that the burst arrives live and goes
  // through the stream's queue, instead of being part of the replay.
  stream->readUntil([](const std::string& r) { return countEvents(r) == 1; });
  ASSERT_TRUE(waitFor([&] { return session->subscriberCount() == 1; }));
  constexpr int kBurst = 500;
  // Emits on a thread of its own so that the client is reading while the burst runs.
  std::thread emitter([&] {
    for (int i = 0; i < kBurst; ++i)
      session->emitLog("packages installed", "line " + std::to_string(i));
    session->emitStage("completed", "success", "done");
  });
  // Counted in whole events: a read may end inside the last one's chunk.
  auto& raw =
      stream->readUntil([](const std::string& r) { return countEvents(r) >= size_t{kBurst + 2}; });
  // Joined before the snapshot is taken, so that the session is no longer changing when it is
  // compared. The count of 502 is the burst plus the first and the last stage.
  emitter.join();
  EXPECT_EQ(countEvents(raw), size_t{kBurst + 2});
  EXPECT_EQ(testing::parseReply(raw).body, frames(session->snapshot()));
}

// A client that ends its side after the request still gets the backlog.
TEST_F(EventStreamTest, HalfClosedClientGetsTheBacklogBeforeTheEnd) {
  const std::string token = healthToken();
  auto session = newSession(token);
  session->emitStage("router found", "success", "found");
  auto stream = openStream("/events/" + session->id() + "?token=" + token);
  ::shutdown(stream->fd(), SHUT_WR);
  // Returns because the server ends the connection after the backlog; a stream that ignored the
  // client's end would stay open, waiting for further events.
  auto& raw = stream->readToClose();
  EXPECT_TRUE(stream->peerClosed());
  EXPECT_EQ(testing::parseReply(raw).body,
            "id: 1\ndata: " + toJSON(session->snapshot().at(0)) + "\n\n");
}

TEST_F(EventStreamTest, RunningInstallsAndOpenStreamsAreCappedWithAShortText) {
  helperLimits limits;
  limits.maxRunningInstalls = 2;
  limits.maxStreams = 2;
  start(limits);
  const std::string token = healthToken();
  // Held runs keep their places, which makes the third install meet the cap of two no matter how
  // fast the machine is.
  installer_->hold();
  auto first = newSession(token);
  newSession(token);
  // Sent with install and not newSession, because a refused request never becomes a run and
  // newSession would wait for one.
  auto refused = install(token, R"({"targetIp":"192.168.1.1"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "Too many installs are running.\n");
  EXPECT_TRUE(hasCors(refused));
  installer_->release();
  // A place becomes free when the run has ended, not when the installer is released, so the next
  // install has to wait for the count to drop.
  ASSERT_TRUE(waitFor([&] { return server_->runningInstalls() == 0; }));
  newSession(token);

  const std::string target = "/events/" + first->id() + "?token=" + token;
  // The run of this session is over by now, yet its stream can still be opened: the stream belongs
  // to the session and not to the running install.
  auto a = openStream(target), b = openStream(target);
  ASSERT_TRUE(waitFor([&] { return first->subscriberCount() == 2; }));
  auto third = request(port_, "GET", target, {{"Origin", kOrigin}});
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, "Too many event streams are open.\n");
  a->close();
  ASSERT_TRUE(waitFor([&] { return first->subscriberCount() == 1; }));
  auto c = openStream(target);
  EXPECT_TRUE(waitFor([&] { return first->subscriberCount() == 2; }));
}

// With few descriptors the caps shrink together: streams take at most half
// the connections, so a page's requests are still answered.
TEST_F(EventStreamTest, StreamsTakeAtMostHalfTheConnectionsSoRequestsKeepRoom) {
  helperLimits limits;
  // Four connections give a stream cap of max(1, 4 / 2) = 2, well below the default maxStreams.
  // The third stream is refused, and the two remaining connections still serve ordinary requests.
  limits.http.maxConnections = 4;
  start(limits);
  const std::string token = healthToken();
  auto session = newSession(token);
  const std::string target = "/events/" + session->id() + "?token=" + token;
  auto a = openStream(target), b = openStream(target);
  ASSERT_TRUE(waitFor([&] { return session->subscriberCount() == 2; }));
  auto third = request(port_, "GET", target, {{"Origin", kOrigin}});
  EXPECT_EQ(third.status, 503);
  EXPECT_EQ(third.body, "Too many event streams are open.\n");
  EXPECT_TRUE(hasCors(third));
  EXPECT_EQ(request(port_, "GET", "/health", {{"Origin", kOrigin}}).status, 200);
}

// A client turned away because every connection is busy gets the CORS headers
// of its allowed origin, so its page can read why; other origins get none.
TEST_F(EventStreamTest, TurnedAwayAtTheConnectionCapThePageCanReadWhy) {
  helperLimits limits;
  // The stream cap never falls below 1, so one stream can open even here, and it then occupies the
  // single connection there is.
  limits.http.maxConnections = 1;
  start(limits);
  const std::string token = healthToken();
  auto session = newSession(token);
  auto held = openStream("/events/" + session->id() + "?token=" + token);
  ASSERT_TRUE(waitFor([&] { return session->subscriberCount() == 1; }));
  for (const auto& [origin, cors] :
       {std::pair{kOrigin, true}, {"https://elsewhere.example", false}}) {
    // This refusal comes from the transport before the router is reached, so the origin gate
    // cannot add the headers. The transport gets them through the lookup that makeTransport hands
    // to it.
    auto refused = request(port_, "GET", "/health", {{"Origin", origin}});
    EXPECT_EQ(refused.status, 503) << origin;
    EXPECT_EQ(refused.body, "Too many connections.\n") << origin;
    EXPECT_EQ(hasCors(refused), cors) << origin;
    if (cors) EXPECT_EQ(refused.get("access-control-allow-origin"), kOrigin);
  }
}

// Linux lists one entry per thread of the process in this directory.
size_t processThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Stopping in the middle of an install and of a long replay: the stream ends
// at once, the run is waited for, and no thread of the server is left behind.
TEST_F(EventStreamTest, StoppingDuringAnInstallAndAReplayEndsBothAndJoinsEveryThread) {
  start({});
  const std::string token = healthToken();
  installer_->hold();
  auto session = newSession(token);
  // So many events that the replay is still being written when the stop comes; a short one could
  // be finished before that.
  for (int i = 0; i < 40'000; ++i) session->emitLog("packages installed", std::to_string(i));
  const size_t serving = processThreads();  // the loop and the run among them
  auto stream = openStream("/events/" + session->id() + "?token=" + token);
  // Reads just enough to know that the replay is under way, and leaves the rest unread.
  stream->readUntil([](const std::string& r) { return r.size() > 100'000; });
  ASSERT_TRUE(waitFor([&] { return session->subscriberCount() == 1; }));

  // The stop needs its own thread because it blocks until the held run ends, and it is this test
  // that releases the run.
  std::thread stopper([&] { server_->stop(); });
  EXPECT_TRUE(waitFor([&] { return session->subscriberCount() == 0; }));
  // The stop closes the transport before it waits for tasks, so the stream is already gone while
  // the run is still counted.
  EXPECT_EQ(server_->runningInstalls(), 1u);  // the stop waits for it
  installer_->release();
  stopper.join();
  EXPECT_EQ(server_->runningInstalls(), 0u);
  EXPECT_TRUE(session->endedAt().has_value());
  // The two missing threads are the event loop and the run. The stopper was started after the
  // first count and joined before this one, so it appears in neither.
  EXPECT_EQ(processThreads(), serving - 2);
  stream->readToClose();
  EXPECT_TRUE(stream->peerClosed());
}

TEST(CleanPath, DropsEmptyAndDotSegmentsAndKeepsATrailingSlash) {
  // The segments grow to a, b, c; ".." takes c away again and d follows, while the empty and "."
  // segments add nothing. The result is "/a/b/d" plus the trailing slash of the input.
  EXPECT_EQ(cleanPath("/a//b/./c/../d/"), "/a/b/d/");
  // A ".." with nothing left to remove is dropped, so a path cannot climb above the root.
  EXPECT_EQ(cleanPath("/../.."), "/");
}

TEST_F(ServerTest, RedirectBodyEscapesTheReflectedQuery) {
  auto reply =
      request(port_, "GET", "/events?q=%22%3E%3Cscript%3E&x=\"><b>'", {{"Origin", kOrigin}});
  EXPECT_EQ(reply.status, 307);
  // The header repeats the query byte for byte, while the body escapes the same text for HTML.
  // Without that escaping, the quote and the bracket would close the link and let the query add
  // markup of its own.
  EXPECT_EQ(reply.get("location"), "/events/?q=%22%3E%3Cscript%3E&x=\"><b>'");
  EXPECT_EQ(reply.body,
            "<a href=\"/events/?q=%22%3E%3Cscript%3E&amp;x=&#34;&gt;&lt;b&gt;&#39;\">Temporary "
            "Redirect</a>.\n\n");
}

// The helper's end of the connection whose client end is `clientFd`.
int serverEndOf(int clientFd) {
  sockaddr_in client{};
  socklen_t len = sizeof client;
  ::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &len);
  // Client and server share this process, so the server's socket is among the process's own
  // descriptors. It is the one whose peer address is the client's local address.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    // The client's own descriptor is skipped. On files and on the listening socket getpeername
    // fails, which rules them out as well. Ports and addresses are in network byte order on both
    // sides and need no conversion.
    if (fd != clientFd && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == client.sin_port &&
        peer.sin_addr.s_addr == client.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// Replies go out at once on every connection (no delayed small segments), and
// pipelined requests are each answered, in order.
TEST_F(ServerTest, EveryConnectionSendsWithoutDelayAndAnswersPipelinedRequests) {
  testing::rawConnection c(port_);
  ASSERT_TRUE(c.connected());
  std::string batch;
  for (int i = 0; i < 16; ++i) {
    batch += "GET /health?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nOrigin: " + kOrigin +
             "\r\n\r\n";
  }
  // Has no Origin but still gets 404 and not 403, as the router answers before the gates. Its
  // "Connection: close" makes the server end the connection, without which readToClose would keep
  // waiting.
  batch += "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto started = std::chrono::steady_clock::now();
  c.send(batch);
  const std::string& raw = c.readToClose();
  const double millis =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("[server] 16 pipelined health requests answered in %.1f ms\n", millis);
  size_t answers = 0;
  for (size_t at = raw.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = raw.find("HTTP/1.1 200 OK", at + 1))
    ++answers;
  EXPECT_EQ(answers, 16u);
  EXPECT_NE(raw.find("404 page not found\n"), std::string::npos);

  // The option is looked at once the connection has answered: its descriptor
  // exists from the accept, before the loop that serves it has set it up.
  testing::rawConnection kept(port_);
  ASSERT_TRUE(
      kept.send(std::string("GET /health HTTP/1.1\r\nHost: x\r\nOrigin: ") + kOrigin + "\r\n\r\n"));
  kept.readUntil([](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  // If the server's end was not found the descriptor is -1, getsockopt fails and the test stops
  // here instead of checking a value that was never read.
  ASSERT_EQ(::getsockopt(serverEndOf(kept.fd()), IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_EQ(noDelay, 1);
}

// On a kept connection the next request is read at once when it is there:
// one cut in two around a pause is still read whole, a body that came with its
// header is read from what came, a request after it follows, and a header that
// cannot be read is refused and ends the connection.
TEST_F(ServerTest, AKeptConnectionReadsEachRequestHoweverItArrives) {
  testing::rawConnection c(port_);
  ASSERT_TRUE(c.connected());
  const std::string origin = std::string("Origin: ") + kOrigin + "\r\n";
  // "HTTP/1.1 " is nine characters long, so the three characters after it are the status code.
  auto statuses = [](const std::string& raw) {
    std::vector<std::string> found;
    for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos;
         at = raw.find("HTTP/1.1 ", at + 1))
      found.push_back(raw.substr(at + 9, 3));
    return found;
  };
  auto answered = [&](size_t n) {
    // A status line can arrive before its body. The wait therefore also asks for the end of the
    // health JSON, so that the next request is sent only after the whole reply. The count is
    // copied because the inner function outlives the parameter.
    return [&, n](const std::string& raw) {
      return statuses(raw).size() == n && raw.ends_with("}\n");
    };
  };
  ASSERT_TRUE(c.send("GET /health HTTP/1.1\r\nHost: x\r\n" + origin + "\r\n"));
  c.readUntil(answered(1));
  // The cut falls inside the path, and the pause gives the server time to read the first half
  // alone. It has to keep "/hea" and join it with the rest.
  ASSERT_TRUE(c.send("GET /hea"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send("lth HTTP/1.1\r\nHost: x\r\n" + origin + "\r\n"));
  c.readUntil(answered(2));
  // The five body bytes belong to the refused POST and must be skipped by their length, or "hello"
  // would be read as the start of the next request. The last request has a Host line without a
  // colon, which gives 400 and ends the connection.
  ASSERT_TRUE(c.send("POST /health HTTP/1.1\r\nHost: x\r\n" + origin +
                     "Content-Length: 5\r\n\r\nhello"
                     "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
                     "GET /health HTTP/1.1\r\nHost x\r\n\r\n"));
  const std::string& raw = c.readToClose();
  EXPECT_EQ(statuses(raw), (std::vector<std::string>{"200", "200", "405", "404", "400"}));
}

// The bytes of whole replies as the transport writes them, status line to
// body, for the forms a reply takes: keep-alive or not, HTTP/1.0 with and
// without keep-alive, a redirect, a body-less 204, a HEAD, a refusal before
// the handler. The token differs each time and is masked.
TEST_F(ServerTest, RepliesAreWrittenByteForByteAsBefore) {
  // As long as a real token, so masking changes neither the Content-Length nor the size of the
  // reply.
  const std::string token(36, 'T');
  const std::string health = std::string("{\"service\":\"lumora-install-helper\",\"version\":\"") +
                             std::string(kHelperVersion) + "\",\"sessionToken\":\"" + token +
                             "\",\"capabilities\":{\"scan\":true,\"install\":true,\"events\":true,"
                             "\"secureStorage\":true},\"savedCredentialProfiles\":[]}\n";
  const std::string cors =
      "Access-Control-Allow-Origin: http://localhost:3000\r\nVary: Origin\r\n"
      "Access-Control-Allow-Headers: content-type, x-lumora-install-session\r\n"
      "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
  // The order matters in a comparison by bytes: the origin gate sets its headers first, then the
  // handler its content type, and the length comes from the transport at the end.
  const std::string healthHead = cors + "Content-Type: application/json; charset=utf-8\r\n" +
                                 "Content-Length: " + std::to_string(health.size()) + "\r\n";
  const std::string origin = std::string("Origin: ") + kOrigin + "\r\n";
  const std::string redirectBody = "<a href=\"/health?x=1\">Temporary Redirect</a>.\n\n";
  struct replyCase {
    std::string name, request, reply;
    bool closes;
  };
  // Replies of the router carry no CORS headers, since the gates have not run. The HEAD row
  // announces 20 bytes, the length of the refusal with its newline, and sends none of them.
  // HTTP/1.0 closes by default, so there it is keep-alive that gets a Connection header, while in
  // HTTP/1.1 it is close.
  const std::vector<replyCase> cases = {
      {"health", "GET /health HTTP/1.1\r\nHost: x\r\n" + origin + "\r\n",
       "HTTP/1.1 200 OK\r\n" + healthHead + "\r\n" + health, false},
      {"not found", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n",
       false},
      {"connection close",
       "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + origin + "\r\n",
       "HTTP/1.1 200 OK\r\n" + healthHead + "Connection: close\r\n\r\n" + health, true},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\n" + origin + "\r\n",
       "HTTP/1.0 200 OK\r\n" + healthHead + "\r\n" + health, true},
      {"HTTP/1.0 keep-alive",
       "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n" + origin + "\r\n",
       "HTTP/1.0 200 OK\r\n" + healthHead + "Connection: keep-alive\r\n\r\n" + health, false},
      {"redirect", "GET /a/../health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 307 Temporary Redirect\r\nLocation: /health?x=1\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(redirectBody.size()) + "\r\n\r\n" + redirectBody,
       false},
      {"preflight", "OPTIONS /health HTTP/1.1\r\nHost: x\r\n" + origin + "\r\n",
       "HTTP/1.1 204 No Content\r\n" + cors + "\r\n", false},
      {"HEAD", "HEAD /health HTTP/1.1\r\nHost: x\r\n" + origin + "\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 20\r\n\r\n",
       false},
      {"unreadable target", "GET nowhere HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
       "400 Bad Request\n",
       true},
  };
  // The issued token, fresh each time, is read as the fixed one above.
  auto withFixedToken = [&](std::string got) {
    const std::string tokenAt = "\"sessionToken\":\"";
    // 52 is the 16 characters of the key plus the 36 of the token. Replies without a token, or cut
    // off before its end, are left as they are and then fail the comparison by themselves if they
    // are wrong.
    if (auto at = got.find(tokenAt); at != std::string::npos && got.size() >= at + 52)
      got.replace(at + tokenAt.size(), 36, token);
    return got;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::rawConnection conn(port_);
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    // A reply that ends the connection is read to the close. On a kept connection the end has to
    // be told from the expected size, as no close will come.
    std::string got =
        c.closes ? conn.readToClose()
                 : conn.readUntil([&](const std::string& r) { return r.size() >= c.reply.size(); });
    EXPECT_EQ(withFixedToken(got), c.reply);
    EXPECT_EQ(conn.peerClosed(), c.closes);
  }
  // One after another on one connection, each reply carries its own headers
  // and none of the one before.
  testing::rawConnection conn(port_);
  ASSERT_TRUE(conn.connected());
  // The connection returns everything received since it was opened, so this offset marks where the
  // next reply begins.
  size_t seen = 0;
  for (const auto& c : cases) {
    // A reply that closes would end the shared connection and leave the later rows without an
    // answer.
    if (c.closes) continue;
    SCOPED_TRACE(c.name + ", on a kept connection");
    conn.send(c.request);
    std::string got =
        conn.readUntil([&](const std::string& r) { return r.size() >= seen + c.reply.size(); })
            .substr(seen, c.reply.size());
    seen += c.reply.size();
    EXPECT_EQ(withFixedToken(got), c.reply);
  }
}

}  // namespace
}  // namespace lumora
