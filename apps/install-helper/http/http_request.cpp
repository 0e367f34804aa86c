/*
 * String handling behind requests and replies, with no I/O. A target is cut at its first "?" and
 * only the path is decoded; the query stays raw until queryValue scans it, decoding pair by pair.
 * Header names are compared through equalFoldASCII for both lookup and replacement. The reply side
 * also recycles cleared header entries, so that setHeader can reuse their strings.
 */
#include "http/http_request.h"

#include <algorithm>
#include <cctype>

namespace lumora {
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
      // Two digits must follow: in "/bad%2" the "%" is at 4 and the size is 6, so 4 + 2 reaches
      // the end and the escape is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The loop's own increment then steps past the last
      // digit.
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

}  // namespace

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Folds A to Z only, whatever the locale; other bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::pair<std::string, std::string>> splitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') return std::nullopt;
  // Cutting before decoding keeps an escaped "%3F" in the path instead of starting a query there.
  size_t q = target.find('?');
  auto path = unescape(target.substr(0, q), false);
  if (!path) return std::nullopt;
  std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return std::pair{std::move(*path), std::move(query)};
}

std::string httpRequest::header(std::string_view name) const {
  return std::string(headerView(name));
}

std::string_view httpRequest::headerView(std::string_view name) const {
  // Once a lookup is set, the record's own header list is not consulted.
  if (lookup) return lookup(lookupSource, name);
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
    // A skipped pair does not end the search: a later pair of the same name can still match. The
    // same goes for a bad escape below.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    // A name without "=" counts as present with an empty value, which callers cannot tell from an
    // absent one.
    auto value = unescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    if (*key == name) return *value;
  }
  return {};
}

void replyWriter::setHeader(std::string_view name, std::string_view value) {
  for (auto& entry : headers_) {
    if (equalFoldASCII(entry.first, name)) {
      // Overwriting in place keeps the header's original position in the reply.
      entry.second.assign(value);
      return;
    }
  }
  if (spare_.empty()) {
    headers_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The recycled entry still holds an old name and value; both are assigned below, reusing their
  // capacity.
  auto& entry = headers_.emplace_back(std::move(spare_.back()));
  spare_.pop_back();
  entry.first.assign(name);
  entry.second.assign(value);
}

void replyWriter::clearHeaders() {
  // Entries are moved, not copied, and setHeader takes them from the back, so the last header
  // cleared is reused first.
  for (auto& entry : headers_) spare_.push_back(std::move(entry));
  headers_.clear();
}

void replyWriter::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& entry) { return equalFoldASCII(entry.first, name); });
}

}  // namespace lumora
