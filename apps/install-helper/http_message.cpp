/*
 * Turns parsed requests into the program's own records and builds the messages that go back.
 * Limits set on a parser surface as read errors, which refusalFor maps to a plain reply or to
 * silence. Ordinary replies leave as whole messages, while a stream gets only its head as text,
 * its body following piece by piece.
 */
#include "http_message.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

namespace lumora {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Call it before reading: exceeding either limit fails the read with the error that refusalFor
// answers with 431 or 413.
void limitRequest(requestParser& parser, const httpLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
  parser.body_limit(limits.bodyBytes);
}

bool expectsContinue(const requestParser& parser) {
  return parser.get()[http::field::expect] == "100-continue";
}

// Moves the body out, so `message` must not be read for it again; a target that cannot be split
// yields nothing and leaves the body in place.
std::optional<httpRequest> requestRecord(requestMessage& message) {
  auto target = splitTarget(message.target());
  if (!target) return std::nullopt;
  httpRequest req;
  req.method = std::string(message.method_string());
  req.path = std::move(target->first);
  req.rawQuery = std::move(target->second);
  for (const auto& field : message)
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(message.body());
  return req;
}

headerList plainReply::headers() const {
  return {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
}

std::optional<plainReply> refusalFor(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return plainReply{413, "Request body too large."};
  if (ec == http::error::header_limit) return plainReply{431, "Request header fields too large."};
  if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted ||
      ec == net::error::bad_descriptor) {
    // The client has left, timed out or been closed here, so nobody is there to answer.
    return std::nullopt;
  }
  return kBadRequest;
}

replyMessage makeReply(unsigned status, unsigned version, const headerList& headers,
                       std::string body, bool keepAlive) {
  replyMessage res{static_cast<http::status>(status), version};
  // insert keeps repeated names, so two Set-Cookie entries both go out.
  for (const auto& [name, value] : headers) res.insert(name, value);
  if (status == 204 || status == 304) {
    res.erase(http::field::content_length);  // these carry no body, nor its length
  } else {
    res.body() = std::move(body);
    // Needs the body in place: "ok\n" gives Content-Length 3.
    res.prepare_payload();
  }
  res.keep_alive(keepAlive);
  return res;
}

std::string streamHead(unsigned version, const headerList& headers) {
  http::response<http::empty_body> head{http::status::ok, version};
  for (const auto& [name, value] : headers) head.insert(name, value);
  // HTTP/1.0 has no chunks; there the stream's end is the connection's end.
  if (version >= 11) head.chunked(true);
  std::ostringstream text;
  text << head.base();
  return text.str();
}

}  // namespace lumora
