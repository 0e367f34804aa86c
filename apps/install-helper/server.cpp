#include "server.h"

#include "json.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace lumora {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// ---- configuration -----------------------------------------------------------

namespace {

// Joins and cleans a file-system path lexically: no doubled separators, no
// "." segments, ".." resolved where it can be, no trailing separator.
std::string joinAndClean(const std::string& dir, const std::string& name) {
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace

Result<std::string> defaultDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && *xdg) {
    if (xdg[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    base = std::string(home) + "/.config";
  }
  return joinAndClean(base, "lumora-install-helper");
}

std::string readEnv(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  std::string trimmed(value ? trimSpace(value) : "");
  return trimmed.empty() ? fallback : trimmed;
}

std::set<std::string> parseAllowedOrigins(std::string_view value) {
  std::set<std::string> origins;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string item(trimSpace(value.substr(start, comma - start)));
    if (!item.empty()) origins.insert(std::move(item));
    start = comma + 1;
  }
  return origins;
}

// ---- paths and queries -----------------------------------------------------------

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string path = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) out += "/" + std::string(seg);
  if (out.empty()) out = "/";
  if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plusIsSpace` for query components. Fails on a bad escape.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Escapes a path for a Location header, keeping "/" and the characters that a
// path may carry as they are.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    const bool keep = std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
                                             std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string httpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldASCII(key, name)) return value;
  }
  return {};
}

std::string httpRequest::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return {};
}

// ---- replies -------------------------------------------------------------------

void replyWriter::setHeader(std::string_view name, std::string value) {
  for (auto& entry : headers_) {
    if (equalFoldASCII(entry.first, name)) {
      entry.second = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::string(name), std::move(value));
}

void replyWriter::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& entry) { return equalFoldASCII(entry.first, name); });
}

void writeError(replyWriter& w, std::string_view message, unsigned status) {
  w.removeHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.send(status, std::string(message) + "\n");
}

void writeJSON(replyWriter& w, unsigned status, const std::string& payloadJSON) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.send(status, payloadJSON + "\n");
}

// ---- the gates -------------------------------------------------------------------

helperServer::helperServer(std::string listenAddr, std::set<std::string> allowedOrigins,
                           helperComponents components)
    : listenAddr_(std::move(listenAddr)), allowedOrigins_(std::move(allowedOrigins)),
      c_(std::move(components)) {}

std::pair<std::string, bool> helperServer::authorizeRequest(replyWriter& w, const httpRequest& r) {
  const std::string header = r.header("Origin");
  std::string origin(trimSpace(header));
  if (origin.empty() || !allowedOrigins_.contains(origin)) {
    writeError(w, "Origin is not allowed.", 403);
    return {"", false};
  }
  w.setHeader("Access-Control-Allow-Origin", origin);
  w.setHeader("Vary", "Origin");
  w.setHeader("Access-Control-Allow-Headers", "content-type, x-lumora-install-session");
  w.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  return {origin, true};
}

bool helperServer::handleOptions(replyWriter& w, const httpRequest& r) {
  if (r.method != "OPTIONS") return false;
  if (authorizeRequest(w, r).second) w.send(204, "");
  return true;
}

std::string helperServer::sessionTokenFromRequest(const httpRequest& r) const {
  return std::string(trimSpace(r.header("X-Lumora-Install-Session")));
}

std::pair<std::string, bool> helperServer::requireIssuedToken(replyWriter& w, const httpRequest& r) {
  std::string token = sessionTokenFromRequest(r);
  if (!token.empty() && c_.sessionTokens->isValid(token)) return {token, true};
  writeError(w, "Missing or invalid per-tab session token.", 401);
  return {"", false};
}

// ---- the endpoints ---------------------------------------------------------------

namespace {

// The preflight, method and origin gates that every endpoint runs first.
// Gives the allowed origin, or nothing when a reply has been sent.
std::optional<std::string> runCommonGates(helperServer& s, replyWriter& w, const httpRequest& r,
                                          std::string_view method) {
  if (s.handleOptions(w, r)) return std::nullopt;
  if (r.method != method) {
    writeError(w, "Method not allowed.", 405);
    return std::nullopt;
  }
  auto [origin, allowed] = s.authorizeRequest(w, r);
  if (!allowed) return std::nullopt;
  return origin;
}

}  // namespace

void helperServer::handleHealth(replyWriter& w, const httpRequest& r) {
  if (!runCommonGates(*this, w, r, "GET")) return;
  healthResponse reply;
  reply.sessionToken = c_.sessionTokens->issue();
  reply.savedCredentialProfiles = c_.state->listProfiles();
  writeJSON(w, 200, toJSON(reply));
}

void helperServer::handleScan(replyWriter& w, const httpRequest& r) {
  if (!runCommonGates(*this, w, r, "POST")) return;
  if (!requireIssuedToken(w, r).second) return;
  scanResponse reply = discoverCandidates(c_.resolver.get(), *c_.fingerprinter, *c_.state);
  writeJSON(w, 200, toJSON(reply));
}

void helperServer::handleInstall(replyWriter& w, const httpRequest& r) {
  auto origin = runCommonGates(*this, w, r, "POST");
  if (!origin) return;
  auto [token, ok] = requireIssuedToken(w, r);
  if (!ok) return;
  auto request = decodeInstallRequest(r.body);
  if (!request) return writeError(w, "Request body must be valid JSON.", 400);
  if (trimSpace(request->targetIp).empty()) return writeError(w, "targetIp is required.", 400);
  if (!request->password.empty() && !request->credentialProfileId.empty()) {
    return writeError(w, "password and credentialProfileId are mutually exclusive.", 400);
  }
  auto session = c_.sessions->create(token, request->targetIp);
  std::thread([installer = c_.installer, session, origin = *origin, req = *request]() mutable {
    try {
      installer->RunInstall(session, std::move(origin), std::move(req));
    } catch (...) {
      // A run reports through its events only; nothing may escape its thread.
    }
  }).detach();
  writeJSON(w, 202, toJSON(session->response()));
}

void helperServer::handleEvents(replyWriter& w, const httpRequest& r) {
  if (!runCommonGates(*this, w, r, "GET")) return;
  const std::string id = r.path.substr(std::string_view("/events/").size());
  auto session = c_.sessions->get(id);
  if (!session) return writeError(w, "Install session was not found.", 404);
  const std::string query = r.queryValue("token");
  const std::string token(trimSpace(query));
  if (token.empty() || !session->isAuthorized(token)) {
    return writeError(w, "Session token is invalid.", 401);
  }
  if (!w.canStream()) return writeError(w, "Streaming is not supported.", 500);
  w.setHeader("Content-Type", "text/event-stream");
  w.setHeader("Cache-Control", "no-cache");
  w.setHeader("Connection", "keep-alive");

  const pieceWriter write = [&w](std::string_view piece) { return w.writeAndFlush(piece); };
  // The backlog copy and the subscription are taken together, so that no event
  // falls between the replay and the live phase.
  auto [backlog, queue] = session->snapshotAndSubscribe();
  struct unsubscribeOnExit {
    installSession& s;
    std::shared_ptr<subscriberQueue>& q;
    ~unsubscribeOnExit() { s.unsubscribe(q); }
  } guard{*session, queue};

  if (writeSSEEvents(backlog, write)) return;
  while (w.waitForEventOrHangup(queue->notifyFd())) {
    while (auto event = queue->pop()) {
      if (writeSSEEvents({*event}, write)) return;
    }
  }
}

void helperServer::route(replyWriter& w, const httpRequest& r) {
  const std::string clean = cleanPath(r.path);
  auto redirect = [&](const std::string& to) {
    std::string location = escapePath(to);
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.setHeader("Location", location);
    if (r.method == "GET" || r.method == "HEAD") {
      w.setHeader("Content-Type", "text/html; charset=utf-8");
      w.send(307, "<a href=\"" + location + "\">Temporary Redirect</a>.\n\n");
    } else {
      w.send(307, "");
    }
  };
  if (clean != r.path) return redirect(clean);
  if (r.path == "/health") return handleHealth(w, r);
  if (r.path == "/scan") return handleScan(w, r);
  if (r.path == "/install") return handleInstall(w, r);
  if (r.path.starts_with("/events/")) return handleEvents(w, r);
  if (r.path == "/events") return redirect("/events/");
  writeError(w, "404 page not found", 404);
}

// ---- the install request body ------------------------------------------------------

namespace {

// Exact key match first, then ASCII case-insensitive, with the two non-ASCII
// letters that fold onto ASCII ones (KELVIN SIGN, LONG S).
std::string foldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k', i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's', i += 1;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
    }
  }
  return out;
}

const char* const kInstallFields[] = {"targetIp", "credentialProfileId", "password", "saveProfile"};

std::optional<size_t> installFieldFor(std::string_view key) {
  for (size_t i = 0; i < std::size(kInstallFields); ++i) {
    if (key == kInstallFields[i]) return i;
  }
  const std::string folded = foldKey(key);
  for (size_t i = 0; i < std::size(kInstallFields); ++i) {
    if (folded == foldKey(kInstallFields[i])) return i;
  }
  return std::nullopt;
}

Status assignInstallField(installRequest& req, size_t field, const boost::json::value& v) {
  if (v.is_null()) return {};
  if (field == 3) {
    if (!v.is_bool()) return fail("saveProfile must be a boolean");
    req.saveProfile = v.as_bool();
    return {};
  }
  if (!v.is_string()) return fail("expected a string");
  std::string text = json::coerceUTF8(v.as_string());
  (field == 0 ? req.targetIp : field == 1 ? req.credentialProfileId : req.password) = std::move(text);
  return {};
}

}  // namespace

Result<installRequest> decodeInstallRequest(std::string_view body) {
  boost::json::parse_options options;
  options.max_depth = 64;
  options.allow_invalid_utf8 = true;
  boost::json::parser parser({}, options);
  boost::json::error_code ec;
  const std::string text = json::mendLoneSurrogates(body);
  parser.write_some(text.data(), text.size(), ec);
  if (ec) return fail("invalid JSON: " + ec.message());
  const boost::json::value value = parser.release();
  installRequest req;
  if (value.is_null()) return req;
  if (!value.is_object()) return fail("expected an object");
  for (const auto& member : value.as_object()) {
    auto field = installFieldFor(std::string_view(member.key()));
    if (!field) continue;
    if (auto ok = assignInstallField(req, *field, member.value()); !ok) return std::unexpected(ok.error());
  }
  return req;
}

// ---- the HTTP transport --------------------------------------------------------------

namespace {

// Headers and body of one request must arrive within this time, counted from
// the moment the connection waits for it (idle keep-alive included). The limit
// is lifted before the handler runs, so neither a long scan nor an event
// stream is cut off.
constexpr auto kRequestReadLimit = std::chrono::seconds(30);
// A reply piece that the client does not take within this time ends the
// connection.
constexpr auto kWriteLimit = std::chrono::seconds(60);
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyLimit = 1024 * 1024;

using steadyTime = std::chrono::steady_clock::time_point;

// A non-blocking socket read and written synchronously, each operation giving
// up at a deadline.
class deadlineStream {
 public:
  explicit deadlineStream(tcp::socket& socket) : socket_(socket) {}

  void readDeadline(std::optional<steadyTime> deadline) { readDeadline_ = deadline; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    for (;;) {
      size_t n = socket_.read_some(buffers, ec);
      if (ec != net::error::would_block) return n;
      if (!waitUntil(POLLIN, readDeadline_, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    const auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
    for (;;) {
      size_t n = socket_.write_some(buffers, ec);
      if (ec != net::error::would_block) return n;
      if (!waitUntil(POLLOUT, deadline, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  // Waits for `events` on the socket; false with `ec` set on time-out or error.
  bool waitUntil(short events, std::optional<steadyTime> deadline, beast::error_code& ec) {
    for (;;) {
      int timeoutMs = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return false;
        }
        timeoutMs = static_cast<int>(left.count()) + 1;
      }
      pollfd pfd{socket_.native_handle(), events, 0};
      int r = ::poll(&pfd, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
      if (r > 0) {
        ec = {};
        return true;
      }
    }
  }

  tcp::socket& socket_;
  std::optional<steadyTime> readDeadline_;
};

// Splits a request target into decoded path and raw query. Absolute-form
// targets are reduced to their path.
std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') return std::nullopt;
  size_t q = target.find('?');
  auto path = unescape(target.substr(0, q), false);
  if (!path) return std::nullopt;
  std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return std::pair{std::move(*path), std::move(query)};
}

// One client connection, served on its own thread, one request after another.
class httpConnection : public replyWriter {
 public:
  explicit httpConnection(tcp::socket socket) : socket_(std::move(socket)), stream_(socket_) {}

  void run(helperServer& server) {
    beast::error_code ec;
    socket_.non_blocking(true, ec);
    while (!ec && serveOne(server)) {
    }
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void send(unsigned status, std::string body) override {
    http::response<http::string_body> res{static_cast<http::status>(status), version_};
    for (const auto& [name, value] : headers_) res.insert(name, value);
    if (status == 204 || status == 304) {
      res.erase(http::field::content_length);  // these carry no body, nor its length
    } else {
      res.body() = std::move(body);
      res.prepare_payload();
    }
    res.keep_alive(keepAlive_);
    http::response_serializer<http::string_body> sr{res};
    beast::error_code ec;
    if (headOnly_) {
      http::write_header(stream_, sr, ec);
    } else {
      http::write(stream_, sr, ec);
    }
    if (ec) keepAlive_ = false;
    replied_ = true;
  }

  bool canStream() const override { return true; }

  std::error_code writeAndFlush(std::string_view piece) override {
    beast::error_code ec;
    if (!streamHead_) startStream(ec);
    if (ec || piece.empty()) {
      // nothing to send
    } else if (version_ >= 11) {
      net::write(stream_, http::make_chunk(net::buffer(piece.data(), piece.size())), ec);
    } else {
      net::write(stream_, net::buffer(piece.data(), piece.size()), ec);  // HTTP/1.0: ends with the connection
    }
    if (ec) return std::error_code(ec.value(), std::system_category());
    return {};
  }

  bool waitForEventOrHangup(int notifyFd) override {
    pollfd fds[2] = {{socket_.native_handle(), POLLIN | POLLRDHUP, 0}, {notifyFd, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
      if ((fds[0].revents & POLLIN) && !discardClientBytes()) return false;
      if (fds[1].revents & POLLIN) return true;
    }
  }

 private:
  // Reads, routes and answers one request; false when the connection is done.
  bool serveOne(helperServer& server) {
    headers_.clear();
    replied_ = false;
    headOnly_ = false;
    keepAlive_ = false;
    version_ = 11;
    stream_.readDeadline(std::chrono::steady_clock::now() + kRequestReadLimit);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    http::read_header(stream_, buffer_, parser, ec);
    if (!ec && parser.get()[http::field::expect] == "100-continue") {
      net::write(socket_, net::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), ec);
    }
    if (!ec) http::read(stream_, buffer_, parser, ec);
    if (ec) return refuseUnreadable(ec);
    stream_.readDeadline(std::nullopt);

    auto& msg = parser.get();
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    auto target = splitTarget(msg.target());
    if (!target) {
      keepAlive_ = false;
      sendPlain(400, "400 Bad Request");
      return false;
    }
    httpRequest req;
    req.method = std::string(msg.method_string());
    req.path = std::move(target->first);
    req.rawQuery = std::move(target->second);
    for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    headOnly_ = req.method == "HEAD";
    server.route(*this, req);
    return replied_ && !streamHead_ && keepAlive_;
  }

  // Answers a request that could not be read whole, when there is anyone to
  // answer; the connection ends either way.
  bool refuseUnreadable(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
        ec == net::error::connection_reset) {
      return false;
    }
    if (ec == http::error::body_limit) {
      sendPlain(413, "Request body too large.");
    } else if (ec == http::error::header_limit) {
      sendPlain(431, "Request header fields too large.");
    } else {
      sendPlain(400, "400 Bad Request");
    }
    return false;
  }

  void sendPlain(unsigned status, std::string_view message) {
    headers_.clear();
    keepAlive_ = false;
    writeError(*this, message, status);
  }

  void startStream(beast::error_code& ec) {
    streamHead_.emplace(http::status::ok, version_);
    for (const auto& [name, value] : headers_) streamHead_->insert(name, value);
    if (version_ >= 11) {
      streamHead_->chunked(true);
    } else {
      keepAlive_ = false;
    }
    serializer_.emplace(*streamHead_);
    socket_.set_option(tcp::no_delay(true), ec);
    http::write_header(stream_, *serializer_, ec);
    replied_ = true;
  }

  // Reads and drops what a streaming client sends; false once it has gone.
  bool discardClientBytes() {
    char scratch[4096];
    ssize_t n = ::recv(socket_.native_handle(), scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) return true;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  tcp::socket socket_;
  deadlineStream stream_;
  beast::flat_buffer buffer_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool replied_ = false;
  bool headOnly_ = false;
  std::optional<http::response<http::empty_body>> streamHead_;
  std::optional<http::response_serializer<http::empty_body>> serializer_;
};

// Splits "host:port" as the listen address is written; the host may be empty
// (every interface) or bracketed.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string::npos && addr[0] != '[') {
    return fail("address " + addr + ": too many colons in address");
  }
  return std::pair{host, port};
}

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

struct listener {
  net::io_context io;
  tcp::acceptor acceptor{io};
};

Status openListener(listener& l, const std::string& addr) {
  auto parts = splitHostPort(addr);
  if (!parts) return fail("listen tcp: " + parts.error().message);
  auto [host, port] = *parts;
  beast::error_code ec;
  tcp::resolver resolver(l.io);
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  auto results = host.empty() ? resolver.resolve(tcp::v6(), "", port, flags, ec)
                              : resolver.resolve(host, port, flags, ec);
  if (ec && host.empty()) results = resolver.resolve(tcp::v4(), "", port, flags, ec);
  if (ec || results.empty()) return fail("listen tcp " + addr + ": " + lowerFirst(ec.message()));
  const tcp::endpoint endpoint = results.begin()->endpoint();
  auto step = [&](const char* op) { return fail("listen tcp " + addr + ": " + op + ": " + lowerFirst(ec.message())); };
  l.acceptor.open(endpoint.protocol(), ec);
  if (ec) return step("socket");
  if (endpoint.protocol() == tcp::v6()) l.acceptor.set_option(net::ip::v6_only(false), ec);
  l.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  l.acceptor.bind(endpoint, ec);
  if (ec) return step("bind");
  l.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return step("listen");
  return {};
}

// Accepts connections until accepting fails for good; each connection gets a
// thread of its own.
Status acceptLoop(listener& l, helperServer& server) {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(l.io);
    l.acceptor.accept(socket, ec);
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
        ec == net::error::connection_aborted || ec == net::error::interrupted) {
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (ec) return fail("accept tcp " + l.acceptor.local_endpoint(ec).address().to_string() + ": " + lowerFirst(ec.message()));
    backoff = std::chrono::milliseconds(5);
    std::thread([&server, s = std::move(socket)]() mutable {
      try {
        httpConnection(std::move(s)).run(server);
      } catch (...) {
        // A connection that fails in an unforeseen way ends alone.
      }
    }).detach();
  }
}

}  // namespace

Status helperServer::serve() {
  std::printf("Lumora install helper listening on http://%s\n", listenAddr_.c_str());
  std::fflush(stdout);
  listener l;
  if (auto opened = openListener(l, listenAddr_); !opened) return opened;
  return acceptLoop(l, *this);
}

Result<unsigned short> helperServer::serveInBackground() {
  auto l = std::make_shared<listener>();
  if (auto opened = openListener(*l, listenAddr_); !opened) return std::unexpected(opened.error());
  const unsigned short port = l->acceptor.local_endpoint().port();
  std::thread([l, this] { (void)acceptLoop(*l, *this); }).detach();
  return port;
}

// ---- start-up ----------------------------------------------------------------------

Result<std::unique_ptr<helperServer>> newHelperServer() {
  auto dataDir = defaultDataDir();
  if (!dataDir) return std::unexpected(dataDir.error());
  auto state = newHelperStateStore(*dataDir, std::make_shared<keyringSecretStore>());
  if (!state) return std::unexpected(state.error());

  helperComponents c;
  c.state = std::move(*state);
  c.sessions = std::make_shared<installSessionStore>();
  c.sessionTokens = std::make_shared<sessionTokenStore>();
  c.resolver = std::make_shared<systemGatewayResolver>();
  c.fingerprinter = std::make_shared<sshHostFingerprinter>();
  c.installer = std::make_shared<helperInstaller>(*c.state, *c.fingerprinter);
  return std::make_unique<helperServer>(
      readEnv("LUMORA_INSTALL_HELPER_ADDR", kDefaultListenAddr),
      parseAllowedOrigins(readEnv("LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS", kDefaultAllowedOrigins)),
      std::move(c));
}

}  // namespace lumora
