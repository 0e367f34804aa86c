// The listening socket: the listen address, the acceptor, accepting again after
// a passing failure, a spare descriptor given up to turn a client away when
// descriptors run out, and the refusal at the connection cap.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/result.h"

namespace lumora {

// Splits a listen address "host:port"; the host may be empty or bracketed,
// the port is a number from 0 to 65535 or a service name.
Result<std::pair<std::string, std::string>> splitListenAddress(const std::string& addr);

// `wanted` connections lowered to what the soft descriptor limit leaves after
// `reserve` descriptors for everything else.
size_t connectionCap(size_t wanted, size_t reserve);

// The first letter of a system message in lower case, as the helper's own
// messages are.
std::string lowerFirst(std::string text);

class listener {
 public:
  // Gets each accepted socket; loop only.
  using acceptHandler = std::function<void(boost::asio::ip::tcp::socket)>;
  // Gets the error that ended accepting for good.
  using failHandler = std::function<void(Error)>;

  explicit listener(boost::asio::io_context& io);

  // Opens the listener at "host:port" (empty host: every interface).
  Status open(const std::string& addr);
  unsigned short port() const;

  // Loop only from here on.
  void start(acceptHandler onAccept, failHandler onFail);
  // Accepts again in a moment, unless an accept is already pending.
  void retrySoon();
  void close();

  // Turns a client away at the connection cap: a short 503 with `extraHeaders`
  // (whole header lines) and the end.
  static void refuse(boost::asio::ip::tcp::socket& socket, std::string_view extraHeaders = {});

 private:
  void accept();
  void onAccepted(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void shedOneClient();

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  uniqueFd spare_;  // given up to accept-and-close a client when descriptors run out
  acceptHandler onAccept_;
  failHandler onFail_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace lumora
