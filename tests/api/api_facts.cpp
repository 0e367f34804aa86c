// Prints, as one JSON object, what the documents state about the helper that
// the program itself defines: its limits (the defaults it runs with), its
// stages, its failure codes and the texts of its plain-text replies with their
// statuses. check_documents.py compares docs/API.md, docs/USING.md,
// docs/api/openapi.json and the client's index.d.ts with it.
#include <chrono>
#include <cstdio>
#include <string>

#include "api/helper_api.h"
#include "base/json.h"
#include "http/http_message.h"
#include "install/install.h"
#include "install/sessions.h"

namespace {

using namespace lumora;

// Takes a duration of whatever unit a limit is declared in, so changing a default from seconds to
// minutes or milliseconds needs no change here. The cast truncates toward zero: 1500 ms is printed
// as 1, and anything below a second as 0.
template <typename Rep, typename Period>
long long seconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Reads the limits from default-constructed structs, so a changed default shows up here by itself,
// while a new limit needs its own row.
std::string limitsJSON() {
  const helperLimits helper;
  const tokenLimits tokens;
  const sessionLimits sessions;
  // The counts are cast because braces refuse a narrowing conversion to long long. A token's
  // length is given in hex characters, two per byte: 16 bytes would print as 32.
  const std::pair<const char*, long long> limits[] = {
      {"connections", static_cast<long long>(helper.http.maxConnections)},
      {"requestDeadlineSeconds", seconds(helper.http.requestDeadline)},
      {"writeDeadlineSeconds", seconds(helper.http.writeDeadline)},
      {"headerBytes", static_cast<long long>(helper.http.headerBytes)},
      {"bodyBytes", static_cast<long long>(helper.http.bodyBytes)},
      {"streamQueue", static_cast<long long>(helper.http.streamQueue)},
      {"runningInstalls", static_cast<long long>(helper.maxRunningInstalls)},
      {"streams", static_cast<long long>(helper.maxStreams)},
      {"blockingThreads", static_cast<long long>(helper.blockingThreads)},
      {"blockingQueue", static_cast<long long>(helper.blockingQueue)},
      {"tokens", static_cast<long long>(tokens.maxTokens)},
      {"tokenLifetimeSeconds", seconds(tokens.lifetime)},
      {"tokenHexChars", static_cast<long long>(sessionTokenStore::kTokenBytes * 2)},
      {"endedSessions", static_cast<long long>(sessions.maxEnded)},
      {"endedSessionAgeSeconds", seconds(sessions.maxAge)},
  };
  std::string out = "{";
  for (const auto& [name, value] : limits) {
    if (out.size() > 1) out += ",";
    out += json::quote(name) + ":" + std::to_string(value);
  }
  return out + "}";
}

// A template so that lists of different types can share it, provided their elements convert to
// string_view. Order is kept, and an empty list gives "[]".
template <typename List>
std::string namesJSON(const List& names) {
  std::string out = "[";
  for (std::string_view name : names) {
    if (out.size() > 1) out += ",";
    out += json::quote(name);
  }
  return out + "]";
}

std::string repliesJSON() {
  std::string out = "[";
  auto add = [&](unsigned status, std::string_view text) {
    // A length of 1 means only the bracket is there, so the first entry gets no comma before it.
    if (out.size() > 1) out += ",";
    out += "{\"status\":" + std::to_string(status) + ",\"text\":" + json::quote(text) + "}";
  };
  for (const statusText& reply : kEndpointReplies) add(reply.status, reply.text);
  // These replies are listed by hand, unlike the endpoint table above: a new plainReply constant
  // is printed only once it is added here.
  for (const plainReply& reply :
       {kBadRequest, kBodyTooLarge, kHeaderTooLarge, kTooManyConnections, kHandlerFailed}) {
    add(reply.status, reply.message);
  }
  return out + "]";
}

}  // namespace

int main() {
  const std::string out = "{\"limits\":" + limitsJSON() + ",\"stages\":" + namesJSON(kStages) +
                          ",\"failureCodes\":" + namesJSON(kFailureCodes) +
                          ",\"replies\":" + repliesJSON() + "}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
