// A client turned away at the connection cap. It gets a moment to send its
// request head, so that the 503 can carry the CORS headers of an allowed
// origin: a page can then read why, rather than see the helper as gone.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lumora {

// The CORS header lines ("Name: value\r\n" each) for a request from `origin`;
// empty when the origin is not allowed.
using corsHeaderLines = std::function<std::string(std::string_view origin)>;

// The value of the first Origin header in a request head (trimmed), or empty.
std::string_view originOfHead(std::string_view head);

// Loop only. At most `slots` clients wait for their head at once; beyond that,
// or without a CORS source, the 503 goes at once without CORS headers.
class refusalDesk {
 public:
  refusalDesk(corsHeaderLines cors, size_t slots) : cors_(std::move(cors)), slots_(slots) {}

  void refuse(boost::asio::ip::tcp::socket socket);
  size_t waiting() const { return *waiting_; }

 private:
  corsHeaderLines cors_;
  size_t slots_;
  std::shared_ptr<size_t> waiting_ = std::make_shared<size_t>(0);
};

}  // namespace lumora
