// The least an HTTP server on this project's transport does for a keep-alive
// GET: parse the request, write one fixed reply, read the next. One event loop
// on one thread, as the helper runs. bench/floor.py sets the helper's /health
// beside it: what the helper spends above this is its own.
//
//   fixed_reply_server <body file>
//
// Listens on 127.0.0.1 at a free port, prints "port=<port>", serves until
// stopped. Every request gets 200 with the file's bytes as a JSON body.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

class session : public std::enable_shared_from_this<session> {
 public:
  session(tcp::socket socket, const std::string& reply)
      : socket_(std::move(socket)), reply_(reply) {}

  void read() {
    parser_.emplace();
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return;
                       self->write();
                     });
  }

 private:
  void write() {
    net::async_write(socket_, net::buffer(reply_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->read();
                     });
  }

  tcp::socket socket_;
  const std::string& reply_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
};

void accept(tcp::acceptor& acceptor, const std::string& reply) {
  acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<session>(std::move(socket), reply)->read();
    }
    accept(acceptor, reply);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <body file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string body{std::istreambuf_iterator<char>(in), {}};
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  net::io_context io{1};
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::printf("port=%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  accept(acceptor, reply);
  io.run();
}
