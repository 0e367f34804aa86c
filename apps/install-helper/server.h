// The helper's local HTTP API: start-up and configuration, the path router, the
// reply forms, the origin and token gates and the four endpoint handlers.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery.h"
#include "install.h"
#include "models.h"
#include "sessions.h"
#include "storage.h"

namespace lumora {

inline constexpr const char* kDefaultListenAddr = "127.0.0.1:38471";
inline constexpr const char* kDefaultAllowedOrigins = "https://panel.lumora.app,http://localhost:3000";

// ---- configuration -----------------------------------------------------------

Result<std::string> defaultDataDir();
std::string readEnv(const char* name, const std::string& fallback);
std::set<std::string> parseAllowedOrigins(std::string_view value);

// ---- requests and replies -------------------------------------------------------

struct httpRequest {
  std::string method;
  std::string path;      // decoded path
  std::string rawQuery;  // after "?", undecoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, names matched regardless of case; empty if absent.
  std::string header(std::string_view name) const;
  // First value of a query parameter, decoded; empty if absent.
  std::string queryValue(std::string_view name) const;
};

// The reply side of one request. Headers are kept in the order they were set.
class replyWriter {
 public:
  virtual ~replyWriter() = default;

  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

  // Sends the whole reply: status, headers, body.
  virtual void send(unsigned status, std::string body) = 0;

  // Streaming: whether the reply can be flushed piece by piece; then each piece
  // is sent at once (the status line and headers go with the first piece).
  virtual bool canStream() const { return false; }
  virtual std::error_code writeAndFlush(std::string_view) {
    return std::make_error_code(std::errc::not_supported);
  }
  // Waits until `notifyFd` is readable (true) or the client has gone away
  // (false).
  virtual bool waitForEventOrHangup(int /*notifyFd*/) { return false; }

 protected:
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The plain-text error reply: message and a newline, text/plain, nosniff.
void writeError(replyWriter& w, std::string_view message, unsigned status);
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

class helperServer {
 public:
  helperServer(std::string listenAddr, std::set<std::string> allowedOrigins,
               helperComponents components);

  const std::string& listenAddr() const { return listenAddr_; }
  const helperComponents& components() const { return c_; }

  // Routes one request to its handler or answers it itself.
  void route(replyWriter& w, const httpRequest& r);

  // Prints the listening line, opens the listener and serves until it fails.
  Status serve();
  // Opens the listener (port 0 picks a free one) and serves on a background
  // thread; gives the bound port. For tests.
  Result<unsigned short> serveInBackground();

  // The gates.
  std::pair<std::string, bool> authorizeRequest(replyWriter& w, const httpRequest& r);
  bool handleOptions(replyWriter& w, const httpRequest& r);
  std::string sessionTokenFromRequest(const httpRequest& r) const;
  std::pair<std::string, bool> requireIssuedToken(replyWriter& w, const httpRequest& r);

  // The endpoints.
  void handleHealth(replyWriter& w, const httpRequest& r);
  void handleScan(replyWriter& w, const httpRequest& r);
  void handleInstall(replyWriter& w, const httpRequest& r);
  void handleEvents(replyWriter& w, const httpRequest& r);

 private:
  const std::string listenAddr_;
  const std::set<std::string> allowedOrigins_;
  const helperComponents c_;
};

// Start-up from the environment: data directory, state store, configuration,
// stores and components.
Result<std::unique_ptr<helperServer>> newHelperServer();

// Decodes an install request body: the first JSON value only, keys matched
// exactly or else case-insensitively, strict types.
Result<installRequest> decodeInstallRequest(std::string_view body);

// Cleans a URL path as the router does: no "//", "." or ".." segments, a
// trailing slash kept.
std::string cleanPath(std::string_view path);

}  // namespace lumora
