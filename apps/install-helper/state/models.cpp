/*
 * Turns the helper's records into text and reads times back: instants to and from RFC 3339, and
 * events, replies and saved profiles into compact JSON. Both time formatters build on one
 * date-and-time routine, while the parser checks fixed positions first and then walks the variable
 * tail. The state file stores its times through the same formatter and parser, so the parser's
 * year bounds also decide which state files load. Profiles are appended to a writer the caller
 * owns, which gives the health reply and the state file one shape.
 */
#include "state/models.h"

#include <charconv>
#include <cstdio>

#include "base/json.h"
#include "version.h"

namespace lumora {
namespace {

using namespace std::chrono;

// "YYYY-MM-DDTHH:MM:SS" of a UTC time point at second resolution.
std::string dateTime(sys_seconds secs) {
  // Flooring rounds towards the past, so the time of day stays non-negative before 1970 too: one
  // second before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Reads exactly `n` digits at `pos` of `s`.
std::optional<int> digits(std::string_view s, size_t pos, size_t n) {
  // A field that runs past the end counts as missing, so callers may ask for positions beyond a
  // short text.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string formatInstant(instant t) {
  const auto secs = floor<seconds>(t);
  std::string out = dateTime(secs);
  // Between 0 and 999999999, because secs was floored; nine digits always hold it.
  auto frac = (t - secs).count();
  if (frac != 0) {
    char buf[16];
    // The zero padding keeps the place value: 250 ms becomes "250000000" and is trimmed to "25",
    // while 1 ns stays "000000001".
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

Result<instant> parseInstant(std::string_view s) {
  auto bad = [&] {
    return fail("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid value");
  };
  auto Y = digits(s, 0, 4), M = digits(s, 5, 2), D = digits(s, 8, 2);
  auto h = digits(s, 11, 2), m = digits(s, 14, 2), sec = digits(s, 17, 2);
  // The digit checks must come first: once the seconds at 17 and 18 were read, the text has at
  // least 19 characters and the separator indexes below are in range.
  if (!Y || !M || !D || !h || !m || !sec || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return bad();
  }
  // Building the date checks nothing; ok() below is what refuses month 13 or 30 February.
  const year_month_day ymd{year{*Y}, month{static_cast<unsigned>(*M)},
                           day{static_cast<unsigned>(*D)}};
  // Nanoseconds in 64 bits reach from 1677 to 2262; keep clear of both ends.
  if (!ymd.ok() || *Y < 1678 || *Y > 2261 || *h > 23 || *m > 59 || *sec > 59) return bad();
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    long long ns = 0;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are still consumed but dropped, which truncates the fraction and
      // keeps ns from overflowing.
      if (count < 9) ns = ns * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".25" gives 25, multiplied by ten seven times to
    // 250000000.
    for (int i = count; i < 9; ++i) ns *= 10;
    frac = nanoseconds{ns};
  }
  minutes offset{0};
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return bad();
    }
    offset = hours{*oh} + minutes{*om};
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Local time is ahead of UTC by the offset, so it is subtracted: 10:30 at +02:00 becomes 08:30.
  const auto utc = sys_days{ymd} + hours{*h} + minutes{*m} + seconds{*sec} - offset;
  // The offset can carry a time over a year's end, so the year is checked again while utc is still
  // in whole seconds, before the nanosecond conversion that could overflow.
  const year utcYear = year_month_day{floor<days>(utc)}.year();
  if (utcYear < year{1678} || utcYear > year{2261}) return bad();  // also in UTC, once written
  return instant{utc + frac};
}

std::string formatEventTimestamp(system_clock::time_point t) {
  return dateTime(floor<seconds>(t)) + "Z";
}

std::string toJSON(const installEvent& event) {
  json::writer w;
  w.beginObject();
  w.key("stage").string(event.stage);
  w.key("state").string(event.state);
  w.key("message").string(event.message);
  w.key("timestamp").string(event.timestamp);
  if (!event.copyableLogChunk.empty()) w.key("copyableLogChunk").string(event.copyableLogChunk);
  if (!event.checklistDelta.empty()) {
    w.key("checklistDelta").beginArray();
    for (const auto& item : event.checklistDelta) {
      w.beginObject();
      w.key("id").string(item.id);
      w.key("label").string(item.label);
      w.key("status").string(item.status);
      if (!item.details.empty()) w.key("details").string(item.details);
      w.endObject();
    }
    w.endArray();
  }
  if (!event.code.empty()) w.key("code").string(event.code);
  w.endObject();
  return w.take();
}

std::string toJSON(const installResponse& response) {
  json::writer w;
  w.beginObject().key("sessionId").string(response.sessionId).endObject();
  return w.take();
}

std::string toJSON(const scanResponse& response) {
  json::writer w;
  w.beginObject();
  if (!response.recommendedTargetIp.empty()) {
    w.key("recommendedTargetIp").string(response.recommendedTargetIp);
  }
  // Written even with no candidates, so a reader finds an empty array rather than a missing
  // member.
  w.key("candidates").beginArray();
  for (const auto& c : response.candidates) {
    w.beginObject();
    w.key("ip").string(c.ip);
    w.key("source").string(c.source);
    w.key("sshReachable").boolean(c.sshReachable);
    w.key("fingerprintState").string(c.fingerprintState);
    if (!c.hostKeyFingerprint.empty()) w.key("hostKeyFingerprint").string(c.hostKeyFingerprint);
    w.key("recommended").boolean(c.recommended);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

// Emits exactly one value, so the caller must have just written a key or be inside an array.
void writeProfile(json::writer& w, const credentialProfile& profile) {
  w.beginObject();
  w.key("id").string(profile.id);
  w.key("label").string(profile.label);
  w.key("username").string(profile.username);
  w.key("lastUsedAt");
  if (profile.lastUsedAt) {
    w.string(formatInstant(*profile.lastUsedAt));
  } else {
    w.null();
  }
  w.endObject();
}

std::string toJSON(const healthResponse& response) {
  json::writer w;
  w.beginObject();
  w.key("service").string("lumora-install-helper");
  w.key("version").string(kHelperVersion);
  w.key("sessionToken").string(response.sessionToken);
  w.key("capabilities").beginObject();
  w.key("scan").boolean(true);
  w.key("install").boolean(true);
  w.key("events").boolean(true);
  w.key("secureStorage").boolean(true);
  w.endObject();
  w.key("savedCredentialProfiles").beginArray();
  for (const auto& p : response.savedCredentialProfiles) writeProfile(w, p);
  w.endArray();
  w.endObject();
  return w.take();
}

}  // namespace lumora
