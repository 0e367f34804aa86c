/*
 * Translates between parsed HTTP messages and the handler's plain records, and builds the bytes
 * that go back. On the way in, requestRecord moves the body out but leaves the header fields in
 * the message, handing the record fieldOf as its way to read them. On the way out there are two
 * routes: composeReply writes straight into a reusable buffer, and when it returns false the reply
 * is one for makeReply. A streamed reply takes only its head from streamHead.
 */
#include "http/http_message.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <sstream>

namespace lumora {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

void limitRequest(requestParser& parser, const httpLimits& limits) {
  // The parser takes a 32-bit header limit, so headerBytes must stay below 4 GiB or the cast would
  // cut it. Exceeding either limit surfaces as a parse error that refusalFor turns into 431 or
  // 413.
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser.body_limit(limits.bodyBytes);
}

bool expectsContinue(const requestParser& parser) {
  return parser.get()[http::field::expect] == "100-continue";
}

namespace {

// A header of the message a record was made from, first value, name in any case.
std::string_view fieldOf(const void* source, std::string_view name) {
  // The cast holds only because requestRecord sets this function and its source together; the view
  // returned points into that message.
  const auto& msg = *static_cast<const requestMessage*>(source);
  auto it = msg.find(name);
  if (it == msg.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

// Whether the reply's own header fields leave its framing to the transport:
// the length and the connection's fate are written by the transport alone.
bool plainFields(const headerList& headers) {
  // One such field from the handler would stand beside the one composeReply writes itself, giving
  // the client two conflicting framings.
  for (const auto& entry : headers) {
    const std::string_view name = entry.first;
    if (equalFoldASCII(name, "Connection") || equalFoldASCII(name, "Content-Length") ||
        equalFoldASCII(name, "Transfer-Encoding")) {
      return false;
    }
  }
  return true;
}

void appendNumber(std::string& out, size_t n) {
  // The largest 64-bit size_t has 20 digits, so the conversion always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

}  // namespace

std::optional<httpRequest> requestRecord(requestMessage& message) {
  auto target = splitTarget(message.target());
  // Checked before anything is moved, so a refused target leaves the message's body intact.
  if (!target) return std::nullopt;
  httpRequest req;
  req.method = std::string(message.method_string());
  req.path = std::move(target->first);
  req.rawQuery = std::move(target->second);
  req.lookup = fieldOf;
  req.lookupSource = &message;
  req.body = std::move(message.body());
  return req;
}

bool composeReply(std::string& out, unsigned status, unsigned version, const headerList& headers,
                  std::string_view body, bool keepAlive, bool headOnly) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  // Both checks come before the buffer is cleared, which is what leaves it untouched on false.
  if (reason == "<unknown-status>" || !plainFields(headers)) return false;
  out.clear();
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(out, status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  const bool bodiless = status == 204 || status == 304;
  // A HEAD reply still states the length its body would have: a 5-byte body gives "Content-Length:
  // 5" and then no body.
  if (!bodiless) {
    out += "Content-Length: ";
    appendNumber(out, body.size());
    out += "\r\n";
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so the field is written only
  // when the reply departs from its version's default.
  if (version >= 11 && !keepAlive) out += "Connection: close\r\n";
  if (version < 11 && keepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!headOnly && !bodiless) out += body;
  return true;
}

headerList plainReply::headers() const {
  return {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
}

std::optional<plainReply> refusalFor(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return kBodyTooLarge;
  if (ec == http::error::header_limit) return kHeaderTooLarge;
  // These mean the peer is gone, time ran out or the socket was closed here; any error not matched
  // above or here becomes a 400.
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted ||
      ec == net::error::bad_descriptor) {
    return std::nullopt;
  }
  return kBadRequest;
}

replyMessage makeReply(unsigned status, unsigned version, const headerList& headers,
                       std::string body, bool keepAlive) {
  replyMessage res{static_cast<http::status>(status), version};
  for (const auto& [name, value] : headers) res.insert(name, value);
  if (status == 204 || status == 304) {
    res.erase(http::field::content_length);  // these carry no body, nor its length
  } else {
    res.body() = std::move(body);
    // Derives Content-Length from the body, so the body must be set first.
    res.prepare_payload();
  }
  res.keep_alive(keepAlive);
  return res;
}

std::string streamHead(unsigned version, const headerList& headers) {
  http::response<http::empty_body> head{http::status::ok, version};
  for (const auto& [name, value] : headers) head.insert(name, value);
  // HTTP/1.0 has no chunked coding; there the end of the connection marks the end of the stream.
  if (version >= 11) head.chunked(true);
  std::ostringstream text;
  text << head.base();
  return text.str();
}

}  // namespace lumora
