// Between the bytes of a connection and the handler's records: the request
// parser with the transport's limits, the request record made from a parsed
// message, the answers the transport gives itself (a request it cannot read,
// a handler that failed), and the reply message with its head. The connection
// reads and writes with these; nothing here touches a socket.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_limits.h"
#include "http/http_request.h"

namespace lumora {

using requestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;
using requestMessage = boost::beast::http::request<boost::beast::http::string_body>;
using replyMessage = boost::beast::http::response<boost::beast::http::string_body>;
using headerList = std::vector<std::pair<std::string, std::string>>;

// Sets the transport's header and body limits on a fresh parser.
void limitRequest(requestParser& parser, const httpLimits& limits);

// Whether the client waits for an interim "100 Continue" before its body.
bool expectsContinue(const requestParser& parser);
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// The handler's record of a request read whole; the body is moved out of the
// message, whose header fields the record reads in place: the message must
// outlive the handler's call. Nothing when the target is not a path the
// helper can serve.
std::optional<httpRequest> requestRecord(requestMessage& message);

// A plain-text answer of the transport's own; it always ends the connection.
struct plainReply {
  unsigned status;
  std::string_view message;

  headerList headers() const;
  std::string body() const { return std::string(message) + "\n"; }
};
inline constexpr plainReply kBadRequest{400, "400 Bad Request"};
inline constexpr plainReply kBodyTooLarge{413, "Request body too large."};
inline constexpr plainReply kHeaderTooLarge{431, "Request header fields too large."};
// A new connection turned away at the cap (written by the listener).
inline constexpr plainReply kTooManyConnections{503, "Too many connections."};
// A handler ran out of memory or another resource while answering.
inline constexpr plainReply kHandlerFailed{503, "The helper is short of resources; try again."};

// The answer to a request that could not be read whole; nothing when there is
// no one left to answer (the client went, time ran out): the connection ends.
std::optional<plainReply> refusalFor(const boost::beast::error_code& ec);

// The reply as one buffer in `out` (cleared first, its capacity kept): the
// status line, `headers` in their order, the length (not for 204 and 304), the
// connection's fate and the body (not for HEAD). False, and `out` left as it
// is, when the reply must go through the HTTP library's serializer instead:
// its own fields set Connection, Content-Length or Transfer-Encoding, or the
// status has no reason phrase.
bool composeReply(std::string& out, unsigned status, unsigned version, const headerList& headers,
                  std::string_view body, bool keepAlive, bool headOnly);

// The whole reply: status, the headers in the order set, the body and its
// length (neither for 204 and 304), Connection as `keepAlive` says.
replyMessage makeReply(unsigned status, unsigned version, const headerList& headers,
                       std::string body, bool keepAlive);

// The head of a reply that becomes a stream: 200 and the headers, chunked
// from HTTP/1.1 on.
std::string streamHead(unsigned version, const headerList& headers);

}  // namespace lumora
