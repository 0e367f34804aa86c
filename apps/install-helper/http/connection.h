// One client connection: requests read one after another, each answered before
// the next is read, until a reply becomes an event stream, to which the
// connection hands its socket on the same loop. Each phase has one deadline, kept by the
// registry: waiting for a request's first byte, then reading it whole from
// that byte; writing a reply has the write deadline.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http/connection_registry.h"
#include "http/event_stream.h"
#include "http/http_limits.h"
#include "http/http_message.h"
#include "http/http_request.h"
#include "http/loop_handle.h"

namespace lumora {

class connection : public replyWriter,
                   public registeredLink,
                   public std::enable_shared_from_this<connection> {
 public:
  connection(boost::asio::ip::tcp::socket socket, const httpLimits& limits,
             const requestHandler& handler, std::shared_ptr<loopHandle> loop,
             connectionRegistry& registry, streamDrain& drain);
  ~connection() override;

  // Loop only. `accepted`: when the client was taken, from which it may wait
  // for its first request.
  void start(steadyTime accepted = steadyClock::now());
  void close() override;

  void send(unsigned status, std::string body) override;
  bool canStream() const override { return true; }
  // Loop only: from the handler.
  std::shared_ptr<replyStream> startStream(std::function<void()> onEnd) override;

 private:
  void readRequest(steadyTime since = steadyClock::now());
  void awaitRequest();
  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void dispatch();
  void refuseUnreadable(const boost::beast::error_code& ec);
  enum class keepCors { no, yes };
  void sendPlain(const plainReply& reply, keepCors cors = keepCors::no);
  void writeReply(unsigned status, std::string body);
  void writeSerialized(unsigned status, std::string body);
  void onReplyWritten(boost::beast::error_code ec);

  const httpLimits& limits_;
  const requestHandler& handler_;
  std::shared_ptr<loopHandle> loop_;
  connectionRegistry& registry_;
  streamDrain& drain_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::string out_;  // the reply being written, its capacity kept for the next
  std::optional<requestParser> parser_;
  // The request being served, whose header fields the handler reads in place.
  requestMessage request_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool replied_ = false;
  bool closed_ = false;
  bool streaming_ = false;  // its socket went to a stream
};

}  // namespace lumora
