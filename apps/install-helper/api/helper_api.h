// The helper's local HTTP API: the path router, the reply forms, the origin and
// token gates and the four endpoint handlers, over the transport and the task
// runner it owns.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/task_runner.h"
#include "http/http_server.h"
#include "install/discovery.h"
#include "install/install.h"
#include "install/sessions.h"
#include "state/config.h"
#include "state/models.h"
#include "state/storage.h"

namespace lumora {

// ---- replies -------------------------------------------------------------------

// The plain-text error reply: message and a newline, text/plain, nosniff.
void writeError(replyWriter& w, std::string_view message, unsigned status);

// The texts of the endpoints' and the path router's plain-text replies.
namespace replyText {
inline constexpr std::string_view originNotAllowed = "Origin is not allowed.";
inline constexpr std::string_view methodNotAllowed = "Method not allowed.";
inline constexpr std::string_view tokenMissing = "Missing or invalid per-tab session token.";
inline constexpr std::string_view bodyNotJSON = "Request body must be valid JSON.";
inline constexpr std::string_view targetRequired = "targetIp is required.";
inline constexpr std::string_view passwordAndProfile =
    "password and credentialProfileId are mutually exclusive.";
inline constexpr std::string_view tooManyInstalls = "Too many installs are running.";
inline constexpr std::string_view sessionNotFound = "Install session was not found.";
inline constexpr std::string_view streamTokenInvalid = "Session token is invalid.";
inline constexpr std::string_view streamingUnsupported = "Streaming is not supported.";
inline constexpr std::string_view tooManyStreams = "Too many event streams are open.";
inline constexpr std::string_view busy = "The helper is busy; try again.";
inline constexpr std::string_view shortOfResources = "The helper is short of resources; try again.";
inline constexpr std::string_view pageNotFound = "404 page not found";
}  // namespace replyText

// Each of those texts with its status, as the documents list them.
struct statusText {
  unsigned status;
  std::string_view text;
};
inline constexpr auto kEndpointReplies = std::to_array<statusText>({
    {403, replyText::originNotAllowed},
    {405, replyText::methodNotAllowed},
    {401, replyText::tokenMissing},
    {400, replyText::bodyNotJSON},
    {400, replyText::targetRequired},
    {400, replyText::passwordAndProfile},
    {503, replyText::tooManyInstalls},
    {404, replyText::sessionNotFound},
    {401, replyText::streamTokenInvalid},
    {500, replyText::streamingUnsupported},
    {503, replyText::tooManyStreams},
    {503, replyText::busy},
    {503, replyText::shortOfResources},
    {404, replyText::pageNotFound},
});
// The JSON reply: compact JSON and a newline.
void writeJSON(replyWriter& w, unsigned status, const std::string& payloadJSON);

// ---- the service ----------------------------------------------------------------

struct helperComponents {
  std::shared_ptr<helperStateStore> state;
  std::shared_ptr<installSessionStore> sessions;
  std::shared_ptr<sessionTokenStore> sessionTokens;
  std::shared_ptr<gatewayResolver> resolver;
  std::shared_ptr<hostFingerprinter> fingerprinter;
  std::shared_ptr<remoteInstaller> installer;
};

// Every limit of the helper, in one place; tests and benchmarks inject their
// own. What a user meets at each one is noted beside it.
struct helperLimits {
  // Connections, request deadline, stream queue: see httpLimits.
  httpLimits http;
  // Installs running at once; one more gets 503 "Too many installs are running.".
  size_t maxRunningInstalls = 8;
  // Open event streams; one more gets 503 "Too many event streams are open.".
  // Lowered to half the connection cap (itself derived from the descriptor
  // limit), so that requests always keep room.
  size_t maxStreams = 2'048;
  // Threads for work that blocks (scans, a health call while the state store
  // is busy), and requests waiting for one; beyond, 503 "The helper is busy;
  // try again.".
  size_t blockingThreads = 4;
  size_t blockingQueue = 64;
  // How long an idle blocking thread stays for more work before it ends.
  std::chrono::milliseconds blockingLinger{5'000};
};

class helperApi {
 public:
  helperApi(std::string listenAddr, const std::set<std::string>& allowedOrigins,
            helperComponents components, helperLimits limits = {});
  ~helperApi();

  const std::string& listenAddr() const { return listenAddr_; }
  const helperComponents& components() const { return c_; }

  // Routes one request to its handler or answers it itself. Runs on the event
  // loop; what blocks is handed to the blocking pool.
  void route(const std::shared_ptr<replyWriter>& w, const httpRequest& r);

  // Opens the listener, then prints the listening line, calls `listening` (the
  // port accepts by then) and serves until it fails.
  Status serve(const std::function<void()>& listening = {});
  // The start-up entry in the journal: address, allowed origins, data directory.
  void logStart() const;
  // Opens the listener (port 0 picks a free one) and serves on a background
  // thread until `stop`; gives the bound port. For tests and benchmarks.
  Result<unsigned short> serveInBackground();
  // Ends every connection and stream, then waits for blocking work and
  // running installs to end and joins their threads.
  void stop();
  // Installs whose run has not ended yet.
  size_t runningInstalls() { return tasks_.runningRuns(); }
  const httpServer* transport() const { return http_.get(); }

  // The gates.
  // Gives the request's allowed origin, its CORS headers set; null when a
  // refusal has been sent.
  const std::string* authorizeRequest(replyWriter& w, const httpRequest& r);
  bool handleOptions(replyWriter& w, const httpRequest& r);
  std::string sessionTokenFromRequest(const httpRequest& r) const;
  std::pair<std::string, bool> requireIssuedToken(replyWriter& w, const httpRequest& r);

  // The endpoints.
  void handleHealth(const std::shared_ptr<replyWriter>& w, const httpRequest& r);
  void handleScan(const std::shared_ptr<replyWriter>& w, const httpRequest& r);
  void handleInstall(const std::shared_ptr<replyWriter>& w, const httpRequest& r);
  void handleEvents(const std::shared_ptr<replyWriter>& w, const httpRequest& r);

 private:
  std::unique_ptr<httpServer> makeTransport();
  size_t streamCap() const;

  const std::string listenAddr_;
  // Each allowed origin with the CORS headers of its replies, made once.
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> cors_;
  const helperComponents c_;
  const helperLimits limits_;
  taskRunner tasks_;                  // joined before the components go
  std::unique_ptr<httpServer> http_;  // last: stopped before the tasks
};

// Decodes an install request body: the first JSON value only, keys matched
// exactly or else case-insensitively, strict types.
Result<installRequest> decodeInstallRequest(std::string_view body);

// Cleans a URL path as the router does: no "//", "." or ".." segments, a
// trailing slash kept.
std::string cleanPath(std::string_view path);

}  // namespace lumora
