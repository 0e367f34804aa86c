// Records what a test's HTTP client received, for the check of every reply and
// event against the API document (docs/api/openapi.json): when the variable
// LUMORA_API_RECORD names a file, each connection appends one JSON line per
// reply and per streamed event to it when it closes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace lumora::testing {

namespace recording {

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of header `name` (lower case) in a head of CRLF lines.
inline std::string header(std::string_view head, std::string_view name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const size_t end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end == std::string_view::npos ? end : end - at);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return "";
}

// The request lines (method, target) of the requests in `sent`, in order.
inline std::vector<std::pair<std::string, std::string>> requests(std::string_view sent) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < sent.size()) {
    const size_t headEnd = sent.find("\r\n\r\n", pos);
    const size_t lineEnd = sent.find("\r\n", pos);
    if (headEnd == std::string_view::npos) break;
    std::string_view line = sent.substr(pos, lineEnd - pos);
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1) break;
    out.emplace_back(std::string(line.substr(0, sp1)),
                     std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)));
    const std::string length = header(sent.substr(pos, headEnd - pos), "content-length");
    size_t bodySize = 0;
    try {
      bodySize = length.empty() ? 0 : std::stoul(length);
    } catch (...) {
      break;
    }
    pos = headEnd + 4 + bodySize;
  }
  return out;
}

// A chunked body from `pos`: the decoded bytes and whether the last chunk came.
inline std::pair<std::string, bool> chunked(std::string_view raw, size_t& pos) {
  std::string out;
  for (;;) {
    const size_t eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) return {out, false};
    size_t size = 0;
    try {
      size = std::stoul(std::string(raw.substr(pos, eol - pos)), nullptr, 16);
    } catch (...) {
      return {out, false};
    }
    if (size == 0) {
      pos = eol + 4;
      return {out, true};
    }
    if (eol + 2 + size + 2 > raw.size()) {
      out.append(raw.substr(eol + 2, std::min(size, raw.size() - eol - 2)));
      return {out, false};
    }
    out.append(raw.substr(eol + 2, size));
    pos = eol + 2 + size + 2;
  }
}

inline void line(std::string& out, std::string_view kind, const std::string& method,
                 const std::string& target, int status, const std::string& contentType,
                 std::string_view bodyKey, std::string_view body) {
  json::writer w;
  w.beginObject();
  w.key("kind").string(kind);
  w.key("method").string(method);
  w.key("target").string(target);
  w.key("status").string(std::to_string(status));
  w.key("contentType").string(contentType);
  w.key(bodyKey).string(body);
  w.endObject();
  out += w.take() + "\n";
}

}  // namespace recording

// Appends the replies and events of one connection to $LUMORA_API_RECORD.
inline void recordExchange(std::string_view sent, std::string_view received) {
  const char* file = std::getenv("LUMORA_API_RECORD");
  if (!file || !*file || received.empty()) return;
  using namespace recording;
  const auto sentRequests = requests(sent);
  std::string out;
  size_t pos = 0, index = 0;
  while (pos < received.size() && received.substr(pos).starts_with("HTTP/1.")) {
    const size_t headEnd = received.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos || headEnd - pos < 12) break;
    std::string_view head = received.substr(pos, headEnd - pos);
    const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    pos = headEnd + 4;
    if (status == 100) continue;
    std::string method, target;
    if (index < sentRequests.size()) std::tie(method, target) = sentRequests[index];
    ++index;
    const std::string type = header(head, "content-type");
    std::string body;
    bool complete = true;
    if (method == "HEAD" || status == 204 || status == 304) {
    } else if (lower(header(head, "transfer-encoding")) == "chunked") {
      std::tie(body, complete) = chunked(received, pos);
    } else if (const std::string length = header(head, "content-length"); !length.empty()) {
      const size_t size = std::stoul(length);
      complete = pos + size <= received.size();
      body = std::string(received.substr(pos, size));
      pos += size;
    } else {
      body = std::string(received.substr(pos));  // to the close, or a stream so far
      pos = received.size();
    }
    if (type == "text/event-stream") {
      line(out, "stream", method, target, status, type, "body", "");
      for (size_t at = 0, end; (end = body.find("\n\n", at)) != std::string::npos; at = end + 2)
        line(out, "event", method, target, status, type, "data", body.substr(at, end - at));
      break;
    }
    if (!complete) break;
    line(out, "reply", method, target, status, type, "body", body);
  }
  if (out.empty()) return;
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per connection, so that records of parallel tests never interleave.
  [[maybe_unused]] ssize_t n = ::write(fd, out.data(), out.size());
  ::close(fd);
}

}  // namespace lumora::testing
