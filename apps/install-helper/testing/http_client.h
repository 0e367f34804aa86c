// A small blocking HTTP/1.1 client for tests: raw requests over loopback and
// incremental reads of streamed replies.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "base/fd.h"
#include "testing/api_record.h"

namespace lumora::testing {

// One loopback connection that keeps the text of both directions for its whole life. Received text
// piles up and is not consumed, so a condition given to readUntil sees all bytes since the
// connect, including those of earlier replies.
class rawConnection {
 public:
  explicit rawConnection(unsigned short port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connect is not an error here; it leaves connected() false, which lets a test check
    // that nothing listens on the port any more.
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Both texts are recorded once, at destruction, so several requests on one connection reach the
  // record together.
  ~rawConnection() { recordExchange(sent_, received_); }
  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_.get(); }

  bool send(const std::string& data) {
    // Noted before sending, so after a failed send the record still has the whole request.
    sent_ += data;
    size_t sent = 0;
    while (sent < data.size()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer
      // give false instead of a SIGPIPE that would end the process.
      ssize_t n = ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until `done(received)` holds, the peer closes, or the time-out passes.
  const std::string& readUntil(const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Fixed once on the steady clock, so a peer that trickles bytes cannot stretch the time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(received_) && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than a millisecond left already counts as expired.
      if (left.count() <= 0) break;
      pollfd pfd{fd_.get(), POLLIN, 0};
      // A poll that timed out or was interrupted goes back to the deadline check, which decides
      // whether to go on.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buf, static_cast<size_t>(n));
    }
    return received_;
  }

  // The condition never holds, so this ends at the peer's close or at the time-out; peerClosed()
  // tells which.
  const std::string& readToClose(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return readUntil([](const std::string&) { return false; }, timeout);
  }

  bool peerClosed() const { return closed_; }
  const std::string& received() const { return received_; }

  void close() { fd_.reset(); }

 private:
  uniqueFd fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
  std::string sent_;  // what was sent, to pair replies with requests in the record
};

// A status of 0 means that no complete HTTP/1.1 head was found. Repeated headers are kept as
// separate entries.
struct httpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  std::string get(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// Decodes a chunked body; stops at the last complete chunk.
inline std::string dechunk(const std::string& raw) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // Sizes are hexadecimal: "1a" is 26 bytes. Parsing stops at the first other character, so a
    // chunk extension after ";" is ignored.
    size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    // A chunk counts once its data and closing CRLF are there: for "5\r\nhello\r\n" the sum is 1 +
    // 2 + 5 + 2 = 10, the full length, while one byte less stops the loop.
    if (size == 0 || eol + 2 + size + 2 > raw.size()) break;
    out += raw.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

// Parses a reply read to its end (Connection: close) or a stream's head and
// what of its body has arrived.
inline httpReply parseReply(const std::string& raw) {
  httpReply reply;
  size_t headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  size_t lineStart = raw.find("\r\n") + 2;
  // The last header line ends at headEnd, which puts lineStart two bytes past it and ends the
  // loop; a head without headers never enters it.
  while (lineStart < headEnd) {
    size_t lineEnd = raw.find("\r\n", lineStart);
    std::string line = raw.substr(lineStart, lineEnd - lineStart);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    reply.headers.emplace(name, line.substr(v));
    lineStart = lineEnd + 2;
  }
  std::string body = raw.substr(headEnd + 4);
  // Chunked framing is tested first, so it takes precedence over a Content-Length.
  if (reply.get("transfer-encoding") == "chunked") {
    reply.body = dechunk(body);
  } else if (reply.has("content-length")) {
    reply.body = body.substr(0, std::stoul(reply.get("content-length")));
  } else {
    reply.body = body;
  }
  return reply;
}

// One request on a fresh connection, read to the server's close.
inline httpReply request(unsigned short port, const std::string& method, const std::string& target,
                         const std::map<std::string, std::string>& headers = {},
                         const std::string& body = "") {
  rawConnection c(port);
  std::string text =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // A POST without a body still states a length of 0.
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  c.send(text);
  // The request asks for Connection: close, so the server's close marks the end of the reply. A
  // refused connection shows up as status 0.
  return parseReply(c.readToClose());
}

}  // namespace lumora::testing
