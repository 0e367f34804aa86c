#include "api/helper_api.h"

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/journal.h"
#include "base/json.h"
#include "base/text.h"
#include "state/config.h"

namespace lumora {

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
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
  return out;
}

namespace {

// Escapes a path for a Location header, keeping "/" and the characters that a
// path may carry as they are.
std::string escapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    const bool keep =
        std::isalnum(c) ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%' + hexDigits(c, 2, true);
    }
  }
  return out;
}

// Escapes text for an HTML body.
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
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

namespace {

// Refusals and limits are logged, but an outsider can cause them at will: at
// most a burst a minute each, then a count of those held back.
journal::rateLimit refusalLog(20, std::chrono::seconds(60));
journal::rateLimit limitLog(20, std::chrono::seconds(60));

std::string heldBack(int held) {
  return held > 0 ? " (" + std::to_string(held) + " more held back before this one)" : "";
}

// What an outsider sent, cut to a length a log line can carry.
std::string clipped(std::string_view text) {
  constexpr size_t kMax = 200;
  return std::string(text.substr(0, kMax)) + (text.size() > kMax ? "..." : "");
}

void logReply(std::string_view message, unsigned status) {
  int held = 0;
  if (status == 503 && limitLog.admit(&held)) {
    journal::send(journal::priority::warning,
                  "limit reached: " + std::string(message) + heldBack(held),
                  {{"STATUS", std::to_string(status)}});
  } else if (status == 401 && refusalLog.admit(&held)) {
    journal::send(journal::priority::notice,
                  "request refused: " + std::string(message) + heldBack(held),
                  {{"STATUS", std::to_string(status)}});
  }
}

}  // namespace

void writeError(replyWriter& w, std::string_view message, unsigned status) {
  logReply(message, status);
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

namespace {

// The CORS headers of a reply to each allowed origin.
std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> corsByOrigin(
    const std::set<std::string>& origins) {
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> cors;
  for (const std::string& origin : origins) {
    cors[origin] = {{"Access-Control-Allow-Origin", origin},
                    {"Vary", "Origin"},
                    {"Access-Control-Allow-Headers", "content-type, x-lumora-install-session"},
                    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}};
  }
  return cors;
}

}  // namespace

helperApi::helperApi(std::string listenAddr, const std::set<std::string>& allowedOrigins,
                     helperComponents components, helperLimits limits)
    : listenAddr_(std::move(listenAddr)),
      cors_(corsByOrigin(allowedOrigins)),
      c_(std::move(components)),
      limits_(limits),
      tasks_(taskLimits{limits.blockingThreads, limits.blockingQueue, limits.blockingLinger,
                        limits.maxRunningInstalls}) {}

const std::string* helperApi::authorizeRequest(replyWriter& w, const httpRequest& r) {
  const std::string_view origin = trimSpace(r.headerView("Origin"));
  const auto allowed = origin.empty() ? cors_.end() : cors_.find(origin);
  if (allowed == cors_.end()) {
    int held = 0;
    if (refusalLog.admit(&held)) {
      journal::send(journal::priority::notice,
                    "request refused: origin " + json::quote(clipped(origin)) + " is not allowed" +
                        heldBack(held),
                    {{"STATUS", "403"}, {"ORIGIN", clipped(origin)}});
    }
    writeError(w, replyText::originNotAllowed, 403);
    return nullptr;
  }
  for (const auto& [name, value] : allowed->second) w.setHeader(name, value);
  return &allowed->first;
}

bool helperApi::handleOptions(replyWriter& w, const httpRequest& r) {
  if (r.method != "OPTIONS") return false;
  if (authorizeRequest(w, r)) w.send(204, "");
  return true;
}

std::string helperApi::sessionTokenFromRequest(const httpRequest& r) const {
  return std::string(trimSpace(r.headerView("X-Lumora-Install-Session")));
}

std::pair<std::string, bool> helperApi::requireIssuedToken(replyWriter& w, const httpRequest& r) {
  std::string token = sessionTokenFromRequest(r);
  if (!token.empty() && c_.sessionTokens->isValid(token)) return {token, true};
  writeError(w, replyText::tokenMissing, 401);
  return {"", false};
}

// ---- the endpoints ---------------------------------------------------------------

namespace {

// The preflight, method and origin gates that every endpoint runs first.
// Gives the allowed origin, or null when a reply has been sent.
const std::string* runCommonGates(helperApi& s, replyWriter& w, const httpRequest& r,
                                  std::string_view method) {
  if (s.handleOptions(w, r)) return nullptr;
  if (r.method != method) {
    writeError(w, replyText::methodNotAllowed, 405);
    return nullptr;
  }
  return s.authorizeRequest(w, r);
}

}  // namespace

namespace {

// A stream of the event stream endpoint as its session sees it. Made before
// its stream, so that the stream's end can name it, and given the stream
// before it is subscribed: no thread offers it anything before then.
class streamSubscriber : public eventSubscriber {
 public:
  void attach(std::shared_ptr<replyStream> stream) { stream_ = std::move(stream); }
  void offer(const eventWire& wire) override { stream_->push(wire); }

 private:
  std::shared_ptr<replyStream> stream_;
};

}  // namespace

namespace {

// The health reply with no saved profile is the same text around each new
// token: made once, the token put between its two halves.
struct healthFrame {
  std::string before, after;
};

const healthFrame& emptyHealthFrame() {
  static const healthFrame frame = [] {
    const std::string mark = "token-goes-here";
    const std::string text = toJSON(healthResponse{mark, {}}) + "\n";
    const size_t at = text.find(mark);
    return healthFrame{text.substr(0, at), text.substr(at + mark.size())};
  }();
  return frame;
}

}  // namespace

void helperApi::handleHealth(const std::shared_ptr<replyWriter>& w, const httpRequest& r) {
  if (!runCommonGates(*this, *w, r, "GET")) return;
  healthResponse reply;
  reply.sessionToken = c_.sessionTokens->issue();
  // The state store is busy only while a run writes to it (a keyring call may
  // take long); then the list is read off the loop.
  if (auto profiles = c_.state->tryListProfiles()) {
    if (profiles->empty()) {
      const healthFrame& frame = emptyHealthFrame();
      w->setHeader("Content-Type", "application/json; charset=utf-8");
      std::string body;
      body.reserve(frame.before.size() + reply.sessionToken.size() + frame.after.size());
      body.append(frame.before).append(reply.sessionToken).append(frame.after);
      return w->send(200, std::move(body));
    }
    reply.savedCredentialProfiles = std::move(*profiles);
    return writeJSON(*w, 200, toJSON(reply));
  }
  const bool queued = tasks_.submit([this, w, reply]() mutable {
    try {
      reply.savedCredentialProfiles = c_.state->listProfiles();
      writeJSON(*w, 200, toJSON(reply));
    } catch (const std::exception&) {
      writeError(*w, replyText::shortOfResources, 503);
    }
  });
  if (!queued) writeError(*w, replyText::busy, 503);
}

namespace {

// One entry per scan: each candidate with its key's state, the recommendation
// and how long the probes took.
void logScan(const scanResponse& reply, std::chrono::steady_clock::duration took) {
  std::string candidates;
  for (const scanCandidate& c : reply.candidates) {
    if (!candidates.empty()) candidates += ", ";
    candidates += c.ip + " " + c.fingerprintState + (c.sshReachable ? "" : " (no SSH)");
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  journal::send(journal::priority::info,
                "scan: " + candidates + "; recommended " +
                    (reply.recommendedTargetIp.empty() ? "none" : reply.recommendedTargetIp),
                {{"CANDIDATES", candidates},
                 {"TARGET", reply.recommendedTargetIp},
                 {"DURATION_MS", std::to_string(ms)}});
}

}  // namespace

void helperApi::handleScan(const std::shared_ptr<replyWriter>& w, const httpRequest& r) {
  if (!runCommonGates(*this, *w, r, "POST")) return;
  if (!requireIssuedToken(*w, r).second) return;
  const bool queued = tasks_.submit([this, w] {
    try {
      const auto started = std::chrono::steady_clock::now();
      scanResponse reply = discoverCandidates(c_.resolver.get(), *c_.fingerprinter, *c_.state);
      logScan(reply, std::chrono::steady_clock::now() - started);
      writeJSON(*w, 200, toJSON(reply));
    } catch (const std::exception&) {
      writeError(*w, replyText::shortOfResources, 503);
    }
  });
  if (!queued) writeError(*w, replyText::busy, 503);
}

void helperApi::handleInstall(const std::shared_ptr<replyWriter>& w, const httpRequest& r) {
  auto origin = runCommonGates(*this, *w, r, "POST");
  if (!origin) return;
  auto [token, ok] = requireIssuedToken(*w, r);
  if (!ok) return;
  auto request = decodeInstallRequest(r.body);
  if (!request) return writeError(*w, replyText::bodyNotJSON, 400);
  if (trimSpace(request->targetIp).empty()) return writeError(*w, replyText::targetRequired, 400);
  if (!request->password.empty() && !request->credentialProfileId.empty()) {
    return writeError(*w, replyText::passwordAndProfile, 400);
  }
  if (tasks_.runningRuns() >= limits_.maxRunningInstalls)
    return writeError(*w, replyText::tooManyInstalls, 503);
  auto session = c_.sessions->create(token, request->targetIp);
  const auto started = tasks_.startRun(
      [installer = c_.installer, session, origin = *origin, req = *request]() mutable {
        // Every way a run ends emits its last event; nothing escapes its thread.
        runToTheEnd(*installer, session, std::move(origin), std::move(req));
        session->markEnded();
      });
  if (started == taskRunner::runStart::atCap) {
    c_.sessions->discard(session->id());
    return writeError(*w, replyText::tooManyInstalls, 503);
  }
  if (started != taskRunner::runStart::started) {
    // No thread for the run (a task limit, memory): this request is refused.
    c_.sessions->discard(session->id());
    return writeError(*w, replyText::shortOfResources, 503);
  }
  writeJSON(*w, 202, toJSON(session->response()));
}

namespace {

// How many of the session's events a resumed stream has seen: the id of the
// last one, from the header Last-Event-ID (what EventSource sends when it
// reconnects), else from the query parameter lastEventId; 0 (replay them all)
// when neither holds a number.
size_t eventsSeen(const httpRequest& r) {
  std::string_view text = trimSpace(r.headerView("Last-Event-ID"));
  std::string query;
  if (text.empty()) {
    query = r.queryValue("lastEventId");
    text = trimSpace(query);
  }
  size_t seen = 0;
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, seen);
  return parsed.ec == std::errc() && parsed.ptr == end ? seen : 0;
}

}  // namespace

void helperApi::handleEvents(const std::shared_ptr<replyWriter>& w, const httpRequest& r) {
  if (!runCommonGates(*this, *w, r, "GET")) return;
  const std::string id = r.path.substr(std::string_view("/events/").size());
  auto session = c_.sessions->get(id);
  if (!session) return writeError(*w, replyText::sessionNotFound, 404);
  const std::string query = r.queryValue("token");
  const std::string token(trimSpace(query));
  if (token.empty() || !session->isAuthorized(token)) {
    return writeError(*w, replyText::streamTokenInvalid, 401);
  }
  if (!w->canStream()) return writeError(*w, replyText::streamingUnsupported, 500);
  if (http_ && http_->openStreams() >= streamCap()) {
    return writeError(*w, replyText::tooManyStreams, 503);
  }
  w->setHeader("Content-Type", "text/event-stream");
  w->setHeader("Cache-Control", "no-cache");
  w->setHeader("Connection", "keep-alive");

  // The subscriber is unsubscribed when the stream ends, which is on the event
  // loop after this handler has subscribed it; the session keeps it meanwhile.
  auto subscriber = std::make_shared<streamSubscriber>();
  auto stream = w->startStream([session, ended = std::weak_ptr<eventSubscriber>(subscriber)] {
    if (auto gone = ended.lock()) session->unsubscribe(gone);
  });
  if (!stream) return;
  subscriber->attach(stream);
  // The replay (after the events a resumed stream has seen) and the
  // subscription are taken together, so that no event falls between the two;
  // the replay shares the session's encoded events.
  stream->begin(session->replayAndSubscribe(subscriber, eventsSeen(r)));
}

void helperApi::route(const std::shared_ptr<replyWriter>& writer, const httpRequest& r) {
  replyWriter& w = *writer;
  const std::string clean = cleanPath(r.path);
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
  if (clean != r.path) return redirect(clean);
  if (r.path == "/health") return handleHealth(writer, r);
  if (r.path == "/scan") return handleScan(writer, r);
  if (r.path == "/install") return handleInstall(writer, r);
  if (r.path.starts_with("/events/")) return handleEvents(writer, r);
  if (r.path == "/events") return redirect("/events/");
  writeError(w, replyText::pageNotFound, 404);
}

// ---- the install request body ------------------------------------------------------

namespace {

Status assignInstallField(installRequest& req, std::string_view field,
                          const boost::json::value& v) {
  if (field == "saveProfile") {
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
  const std::string text = json::mendLoneSurrogates(body);
  parser.write_some(text.data(), text.size(), ec);
  if (ec) return fail("invalid JSON: " + ec.message());
  const boost::json::value value = parser.release();
  installRequest req;
  if (value.is_null()) return req;
  if (!value.is_object()) return fail("expected an object");
  for (const auto& member : value.as_object()) {
    const std::string_view field = json::matchMember(
        member.key(), {"targetIp", "credentialProfileId", "password", "saveProfile"});
    if (field.empty()) continue;
    if (auto ok = assignInstallField(req, field, member.value()); !ok)
      return std::unexpected(ok.error());
  }
  return req;
}

// ---- serving ------------------------------------------------------------------------

helperApi::~helperApi() { stop(); }

std::unique_ptr<httpServer> helperApi::makeTransport() {
  return std::make_unique<httpServer>(
      limits_.http, [this](const std::shared_ptr<replyWriter>& w, httpRequest&& r) { route(w, r); },
      [this](std::string_view origin) {
        std::string lines;
        const auto allowed = cors_.find(origin);
        if (allowed == cors_.end()) return lines;
        for (const auto& [name, value] : allowed->second)
          lines.append(name).append(": ").append(value).append("\r\n");
        return lines;
      });
}

// Streams may take half the connections the descriptors allow, so that
// requests always keep room.
size_t helperApi::streamCap() const {
  const size_t connections = http_ ? http_->limits().maxConnections : limits_.http.maxConnections;
  return std::min(limits_.maxStreams, std::max<size_t>(1, connections / 2));
}

void helperApi::logStart() const {
  std::string origins;
  for (const auto& [o, headers] : cors_) origins += (origins.empty() ? "" : ",") + o;
  const auto dataDir = defaultDataDir();
  journal::send(journal::priority::info, "listening on http://" + listenAddr_,
                {{"ADDR", listenAddr_},
                 {"ORIGINS", origins},
                 {"DATA_DIR", dataDir ? *dataDir : std::string()}});
}

Status helperApi::serve(const std::function<void()>& listening) {
  http_ = makeTransport();
  if (auto opened = http_->listen(listenAddr_); !opened) return opened;
  std::printf("Lumora install helper listening on http://%s\n", listenAddr_.c_str());
  std::fflush(stdout);
  logStart();
  if (listening) listening();
  return http_->run();
}

Result<unsigned short> helperApi::serveInBackground() {
  http_ = makeTransport();
  if (auto opened = http_->listen(listenAddr_); !opened) return std::unexpected(opened.error());
  if (auto started = http_->start(); !started) return std::unexpected(started.error());
  return http_->port();
}

void helperApi::stop() {
  if (http_) http_->stop();
  tasks_.stop();
}

}  // namespace lumora
