/*
 * Serves the helper's HTTP interface and works out the settings it starts with. The transport
 * hands each request to route, which redirects unclean paths and picks a handler; the handler
 * checks method and origin, and scan and install also ask for a token that the health endpoint
 * issued. Slow work leaves the calling thread: profile lists and scans go to a bounded pool, an
 * install to a thread of its own. An install answers at once with a session, whose progress is
 * then read from the event stream with the same token. The components in c_ are shared by all
 * handlers, so a token or session made by one request is found by the next.
 */
#include "server.h"

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "json.h"

namespace lumora {

// ---- configuration -----------------------------------------------------------

namespace {

// Joins and cleans a file-system path lexically: no doubled separators, no
// "." segments, ".." resolved where it can be, no trailing separator.
std::string joinAndClean(const std::string& dir, const std::string& name) {
  // Purely lexical: the disk is not consulted and symbolic links are not followed. An absolute
  // name would replace dir altogether, so name has to be relative. With dir "/home/u//.config/"
  // and name "x" the result is "/home/u/.config/x". The loop below stops at one character so that
  // the root stays "/".
  std::string joined = (std::filesystem::path(dir) / name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

}  // namespace

// Picks the configuration directory and appends the helper's own folder; nothing is created here.
// A set but empty XDG_CONFIG_HOME counts as unset, while a relative one is an error and does not
// fall back to HOME. With XDG_CONFIG_HOME unset and HOME at "/home/u" this gives
// "/home/u/.config/lumora-install-helper".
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

// A variable that is set but blank counts as unset, so a setting cannot be emptied through the
// environment: "  " gives the fallback, " x " gives "x". The fallback is returned untrimmed.
std::string readEnv(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  std::string trimmed(value ? trimSpace(value) : "");
  return trimmed.empty() ? fallback : trimmed;
}

// Splits at commas, trims each item and drops empty ones; the set removes duplicates. An empty
// result means that authorizeRequest refuses every request.
std::set<std::string> parseAllowedOrigins(std::string_view value) {
  std::set<std::string> origins;
  size_t start = 0;
  // For "a,,b" start goes 0, 2, 3 and then 5, past the size of 4, which ends the loop; the items
  // are "a", an empty one that is dropped, and "b". The last item has no comma, so the end of the
  // text stands in for one and the step beyond it is what stops the loop.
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
  // Gives the one spelling of a path that route compares against. The result starts with "/" and
  // keeps a trailing slash, which matters because "/events/" and "/events" are routed differently.
  // Example: "/a/../b//c/" becomes "/b/c/".
  if (p.empty()) return "/";
  std::string path = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  // The parts are views into path, so path must stay unchanged until out has been built.
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../x" becomes "/x" and the
      // result cannot climb above "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  // The root already ends in a slash; without the last condition "/a/../" would become "//".
  if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
  return out;
}

namespace {

// Escapes a path for a Location header, keeping "/" and the characters that a
// path may carry as they are.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a negative char would be invalid for isalnum and give a wrong
  // index into kHex. A space (0x20) becomes "%20", and "?" is escaped too, so that it cannot begin
  // a query inside the path.
  for (unsigned char c : path) {
    const bool keep =
        std::isalnum(c) ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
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

// Escapes text for an HTML body.
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each input character is replaced once in a single pass, so the "&" of an entity written here
    // is not escaped again.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// ---- replies -------------------------------------------------------------------

void writeError(replyWriter& w, std::string_view message, unsigned status) {
  // A length set earlier would describe another body. Other headers stay, so an error sent after
  // authorizeRequest still carries the headers that let the calling page read it.
  w.removeHeader("Content-Length");
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.send(status, std::string(message) + "\n");
}

// The payload must already be JSON text; only a newline is added.
void writeJSON(replyWriter& w, unsigned status, const std::string& payloadJSON) {
  w.setHeader("Content-Type", "application/json; charset=utf-8");
  w.send(status, payloadJSON + "\n");
}

// ---- the gates -------------------------------------------------------------------

helperServer::helperServer(std::string listenAddr, std::set<std::string> allowedOrigins,
                           helperComponents components, helperLimits limits)
    : listenAddr_(std::move(listenAddr)),
      allowedOrigins_(std::move(allowedOrigins)),
      c_(std::move(components)),
      limits_(limits),
      pool_(limits.blockingThreads, limits.blockingQueue, limits.blockingLinger) {}

// A missing Origin is refused like an unknown one. The match is exact after trimming, including
// case, scheme and port. On refusal the 403 has been sent and the caller must send nothing more.
std::pair<std::string, bool> helperServer::authorizeRequest(replyWriter& w, const httpRequest& r) {
  const std::string header = r.header("Origin");
  std::string origin(trimSpace(header));
  if (origin.empty() || !allowedOrigins_.contains(origin)) {
    writeError(w, "Origin is not allowed.", 403);
    return {"", false};
  }
  w.setHeader("Access-Control-Allow-Origin", origin);
  // The allowed origin is echoed, not a wildcard, so the reply differs by caller and a cache must
  // keep the variants apart.
  w.setHeader("Vary", "Origin");
  w.setHeader("Access-Control-Allow-Headers", "content-type, x-lumora-install-session");
  w.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  return {origin, true};
}

bool helperServer::handleOptions(replyWriter& w, const httpRequest& r) {
  if (r.method != "OPTIONS") return false;
  // A refused preflight has its 403 from authorizeRequest already; the method returns true either
  // way, since the request has been answered.
  if (authorizeRequest(w, r).second) w.send(204, "");
  return true;
}

std::string helperServer::sessionTokenFromRequest(const httpRequest& r) const {
  return std::string(trimSpace(r.header("X-Lumora-Install-Session")));
}

// Accepts a token that the session token store knows, which is how a page must call the health
// endpoint before it can scan or install. When the second value is false, the 401 has been sent.
std::pair<std::string, bool> helperServer::requireIssuedToken(replyWriter& w,
                                                              const httpRequest& r) {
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
  // Preflights go first, because the method check would answer them with 405.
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

namespace {

constexpr std::string_view kBusy = "The helper is busy; try again.";
constexpr std::string_view kShortOfResources = "The helper is short of resources; try again.";

// A stream of the event stream endpoint as its session sees it.
class streamSubscriber : public eventSubscriber {
 public:
  // Holds the stream by shared pointer, so the stream lives at least as long as its subscriber.
  explicit streamSubscriber(std::shared_ptr<replyStream> stream) : stream_(std::move(stream)) {}
  // Passes on the ready-made wire text by pointer, so the event itself is not serialized again for
  // each stream.
  void offer(const installEvent&, const std::shared_ptr<const std::string>& wire) override {
    stream_->push(wire);
  }

 private:
  std::shared_ptr<replyStream> stream_;
};

}  // namespace

void helperServer::handleHealth(const std::shared_ptr<replyWriter>& w, const httpRequest& r) {
  if (!runCommonGates(*this, *w, r, "GET")) return;
  healthResponse reply;
  // Each health request that passes the gates gets a token, even if its profile list then has to
  // wait for the pool.
  reply.sessionToken = c_.sessionTokens->issue();
  // The state store is busy only while a run writes to it (a keyring call may
  // take long); then the list is read off the loop.
  if (auto profiles = c_.state->tryListProfiles()) {
    reply.savedCredentialProfiles = std::move(*profiles);
    return writeJSON(*w, 200, toJSON(reply));
  }
  // The task owns a share of the writer and a copy of the reply with its token, so both outlive
  // this call. Exactly one side answers: the task if it was queued, the line after it if not.
  const bool queued = pool_.submit([this, w, reply]() mutable {
    try {
      reply.savedCredentialProfiles = c_.state->listProfiles();
      writeJSON(*w, 200, toJSON(reply));
    } catch (const std::exception&) {
      writeError(*w, kShortOfResources, 503);
    }
  });
  if (!queued) writeError(*w, kBusy, 503);
}

void helperServer::handleScan(const std::shared_ptr<replyWriter>& w, const httpRequest& r) {
  if (!runCommonGates(*this, *w, r, "POST")) return;
  if (!requireIssuedToken(*w, r).second) return;
  // Discovery runs on the pool, and the writer is captured by value so that it is still there when
  // the scan ends.
  const bool queued = pool_.submit([this, w] {
    try {
      scanResponse reply = discoverCandidates(c_.resolver.get(), *c_.fingerprinter, *c_.state);
      writeJSON(*w, 200, toJSON(reply));
    } catch (const std::exception&) {
      writeError(*w, kShortOfResources, 503);
    }
  });
  if (!queued) writeError(*w, kBusy, 503);
}

// Validates the request, creates a session and starts the run, then answers 202 without waiting
// for its outcome. The checks come before the session is created, so a rejected body or a full
// house leaves no session behind.
void helperServer::handleInstall(const std::shared_ptr<replyWriter>& w, const httpRequest& r) {
  auto origin = runCommonGates(*this, *w, r, "POST");
  if (!origin) return;
  auto [token, ok] = requireIssuedToken(*w, r);
  if (!ok) return;
  auto request = decodeInstallRequest(r.body);
  if (!request) return writeError(*w, "Request body must be valid JSON.", 400);
  if (trimSpace(request->targetIp).empty()) return writeError(*w, "targetIp is required.", 400);
  // Only giving both is refused here; a request with neither passes on to the installer.
  if (!request->password.empty() && !request->credentialProfileId.empty()) {
    return writeError(*w, "password and credentialProfileId are mutually exclusive.", 400);
  }
  if (*runningInstalls_ >= limits_.maxRunningInstalls)
    return writeError(*w, "Too many installs are running.", 503);
  auto session = c_.sessions->create(token, request->targetIp);
  // Counted before the thread starts, so that the run's own decrement cannot come first; the catch
  // block takes it back if no thread could be made.
  ++*runningInstalls_;
  try {
    // The thread is detached and may outlast this handler, so it captures no server pointer: it
    // has its own shares of the installer, the session and the counter, and copies of the origin
    // and request.
    std::thread([installer = c_.installer, session, origin = *origin, req = *request,
                 running = runningInstalls_]() mutable {
      runToTheEnd(*installer, session, std::move(origin), std::move(req));
      session->markEnded();
      --*running;
    }).detach();
  } catch (const std::exception&) {
    // No thread for the run (a task limit, memory): this request is refused.
    --*runningInstalls_;
    // The client never learns this session's id, so the session is removed again.
    c_.sessions->discard(session->id());
    return writeError(*w, kShortOfResources, 503);
  }
  writeJSON(*w, 202, toJSON(session->response()));
}

void helperServer::handleEvents(const std::shared_ptr<replyWriter>& w, const httpRequest& r) {
  if (!runCommonGates(*this, *w, r, "GET")) return;
  // Relies on route having matched the "/events/" prefix: "/events/abc" gives "abc", and
  // "/events/" alone gives an empty id.
  const std::string id = r.path.substr(std::string_view("/events/").size());
  auto session = c_.sessions->get(id);
  if (!session) return writeError(*w, "Install session was not found.", 404);
  // The token comes in the query because a browser's EventSource cannot set request headers. It
  // must fit this very session; being a validly issued token is not enough.
  const std::string query = r.queryValue("token");
  const std::string token(trimSpace(query));
  if (token.empty() || !session->isAuthorized(token)) {
    return writeError(*w, "Session token is invalid.", 401);
  }
  if (!w->canStream()) return writeError(*w, "Streaming is not supported.", 500);
  // http_ is null until a serve method has made the transport, and the stream limit is then not
  // checked.
  if (http_ && http_->openStreams() >= limits_.maxStreams) {
    return writeError(*w, "Too many event streams are open.", 503);
  }
  w->setHeader("Content-Type", "text/event-stream");
  w->setHeader("Cache-Control", "no-cache");
  w->setHeader("Connection", "keep-alive");

  // The subscriber is created with the stream and unsubscribed when the stream
  // ends; the session keeps it meanwhile.
  auto holder = std::make_shared<std::weak_ptr<eventSubscriber>>();
  // The callback is needed before the subscriber can exist, since the subscriber needs the stream;
  // holder bridges the gap. It is weak because the subscriber owns the stream, and a strong
  // pointer in the stream's callback could keep both alive. If the stream ends before holder is
  // filled, there is nothing to unsubscribe.
  auto stream = w->startStream([session, holder] {
    if (auto subscriber = holder->lock()) session->unsubscribe(subscriber);
  });
  if (!stream) return;
  auto subscriber = std::make_shared<streamSubscriber>(stream);
  *holder = subscriber;
  // The backlog copy and the subscription are taken together, so that no event
  // falls between the replay and the live phase.
  std::vector<installEvent> backlog = session->snapshotAndSubscribe(subscriber);
  std::vector<std::shared_ptr<const std::string>> replay;
  replay.reserve(backlog.size());
  for (const auto& event : backlog)
    replay.push_back(std::make_shared<const std::string>(sseWire(event)));
  // The subscription is already live here, so a new event may reach the stream's push before begin
  // hands over the backlog.
  stream->begin(std::move(replay));
}

void helperServer::route(const std::shared_ptr<replyWriter>& writer, const httpRequest& r) {
  replyWriter& w = *writer;
  const std::string clean = cleanPath(r.path);
  // A 307 makes the client repeat the same method and body, so a POST stays a POST. The query is
  // carried over as received; only the path is escaped.
  auto redirect = [&](const std::string& to) {
    std::string location = escapePath(to);
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    w.setHeader("Location", location);
    if (r.method == "GET" || r.method == "HEAD") {
      w.setHeader("Content-Type", "text/html; charset=utf-8");
      w.send(307, "<a href=\"" + escapeHTML(location) + "\">Temporary Redirect</a>.\n\n");
    } else {
      w.send(307, "");
    }
  };
  // "/scan/../health" is redirected to "/health", not served in place. "/health/" is already
  // clean, matches no endpoint and gets 404.
  if (clean != r.path) return redirect(clean);
  if (r.path == "/health") return handleHealth(writer, r);
  if (r.path == "/scan") return handleScan(writer, r);
  if (r.path == "/install") return handleInstall(writer, r);
  if (r.path.starts_with("/events/")) return handleEvents(writer, r);
  if (r.path == "/events") return redirect("/events/");
  writeError(w, "404 page not found", 404);
}

// ---- the install request body ------------------------------------------------------

namespace {

// Expects one of the four names that decodeInstallRequest passes to matchMember. Whatever is not
// matched by name lands in the password, so a new string field needs its own branch here.
Status assignInstallField(installRequest& req, std::string_view field,
                          const boost::json::value& v) {
  if (field == "saveProfile") {
    // A null leaves the flag as it was, and any other non-boolean fails the whole request.
    if (v.is_null()) return {};
    if (!v.is_bool()) return fail("saveProfile must be a boolean");
    req.saveProfile = v.as_bool();
    return {};
  }
  std::string& out = field == "targetIp"              ? req.targetIp
                     : field == "credentialProfileId" ? req.credentialProfileId
                                                      : req.password;
  if (!json::readString(v, out)) return fail("expected a string");
  return {};
}

}  // namespace

Result<installRequest> decodeInstallRequest(std::string_view body) {
  boost::json::parser parser({}, json::lenientOptions(64));
  boost::json::error_code ec;
  // Mended before parsing, so that a broken escape in a password or other string is read as
  // U+FFFD.
  const std::string text = json::mendLoneSurrogates(body);
  parser.write_some(text.data(), text.size(), ec);
  if (ec) return fail("invalid JSON: " + ec.message());
  const boost::json::value value = parser.release();
  installRequest req;
  // A body of plain null counts as a request with no fields set, and handleInstall's own checks
  // then decide on it.
  if (value.is_null()) return req;
  if (!value.is_object()) return fail("expected an object");
  for (const auto& member : value.as_object()) {
    const std::string_view field = json::matchMember(
        member.key(), {"targetIp", "credentialProfileId", "password", "saveProfile"});
    // Members with other names are skipped without an error.
    if (field.empty()) continue;
    if (auto ok = assignInstallField(req, field, member.value()); !ok)
      return std::unexpected(ok.error());
  }
  return req;
}

// ---- serving ------------------------------------------------------------------------

helperServer::~helperServer() { stop(); }

std::unique_ptr<httpServer> helperServer::makeTransport() {
  // The callback keeps a plain pointer to this server, so the transport must be stopped before the
  // server's members go; the destructor's call to stop does that.
  return std::make_unique<httpServer>(limits_.http, [this](const std::shared_ptr<replyWriter>& w,
                                                           httpRequest&& r) { route(w, r); });
}

Status helperServer::serve() {
  http_ = makeTransport();
  if (auto opened = http_->listen(listenAddr_); !opened) return opened;
  std::printf("Lumora install helper listening on http://%s\n", listenAddr_.c_str());
  // run keeps this thread busy, and stdout is buffered when it is not a terminal; without the
  // flush a reader on a pipe might not see the line while the helper runs.
  std::fflush(stdout);
  return http_->run();
}

// Uses start in place of run, so the caller gets control back along with the port; a failure to
// listen or to start is returned as an error.
Result<unsigned short> helperServer::serveInBackground() {
  http_ = makeTransport();
  if (auto opened = http_->listen(listenAddr_); !opened) return std::unexpected(opened.error());
  if (auto started = http_->start(); !started) return std::unexpected(started.error());
  return http_->port();
}

void helperServer::stop() {
  // Does nothing if no transport was ever made, so destroying a server that never served is fine.
  if (http_) http_->stop();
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
  // The installer takes the state and the fingerprinter by reference, so both must be set before
  // this line. Moving c afterwards moves only the pointers, and the references stay good.
  c.installer = std::make_shared<helperInstaller>(*c.state, *c.fingerprinter);
  return std::make_unique<helperServer>(
      readEnv("LUMORA_INSTALL_HELPER_ADDR", kDefaultListenAddr),
      parseAllowedOrigins(readEnv("LUMORA_INSTALL_HELPER_ALLOWED_ORIGINS", kDefaultAllowedOrigins)),
      std::move(c));
}

}  // namespace lumora
