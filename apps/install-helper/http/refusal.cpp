/*
 * Turns clients away with a 503, first giving some of them a moment to send a request head so the
 * reply can carry CORS lines for their origin. `refusalDesk::refuse` either answers at once or
 * starts a `refusal`, which reads and runs a timer side by side; whichever finishes first answers.
 * The pending handlers own the `refusal`, and the waiting count is shared with it, so neither
 * depends on the desk staying alive.
 */
#include "http/refusal.h"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <chrono>

#include "http/listener.h"

namespace lumora {
namespace net = boost::asio;
using tcp = net::ip::tcp;
using errorCode = boost::system::error_code;

namespace {

// Long enough for a request head already on its way, short enough that the
// waiting clients cost nothing that lasts.
constexpr auto kHeadWait = std::chrono::milliseconds(500);

// `prefix` must be given in lower case, as only `text` is folded.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r'))
    v.remove_suffix(1);
  return v;
}

// One turned-away client: reads its head for a moment, then answers.
class refusal : public std::enable_shared_from_this<refusal> {
 public:
  refusal(tcp::socket socket, const corsHeaderLines& cors, std::shared_ptr<size_t> waiting)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        cors_(cors),
        waiting_(std::move(waiting)) {
    // Counted from construction to destruction, so the slot is freed however the wait ends, once
    // the last handler lets go.
    ++*waiting_;
  }
  ~refusal() { --*waiting_; }

  // Needs an owning `shared_ptr`; each handler then holds its own reference.
  void start() {
    timer_.expires_after(kHeadWait);
    timer_.async_wait([self = shared_from_this()](errorCode ec) {
      if (!ec) self->answer();
    });
    read();
  }

 private:
  void read() {
    socket_.async_read_some(net::buffer(head_.data() + size_, head_.size() - size_),
                            [self = shared_from_this()](errorCode ec, size_t n) {
                              self->size_ += n;
                              // An error, end of stream included, is answered too, with whatever
                              // part of the head arrived.
                              if (ec || self->headComplete()) return self->answer();
                              self->read();
                            });
  }

  bool headComplete() const {
    // A full buffer counts as complete: there is no room to read more, and 2048 bytes are the most
    // looked at.
    return size_ == head_.size() || view().find("\r\n\r\n") != std::string_view::npos;
  }
  std::string_view view() const { return {head_.data(), size_}; }

  void answer() {
    // The timer and the read both end here. Answering closes the socket, which ends a read still
    // pending, and that second call must do nothing.
    if (answered_) return;
    answered_ = true;
    timer_.cancel();
    const std::string_view origin = originOfHead(view());
    listener::refuse(socket_, origin.empty() ? std::string() : cors_(origin));
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  corsHeaderLines cors_;
  std::shared_ptr<size_t> waiting_;
  std::array<char, 2048> head_{};
  size_t size_ = 0;
  bool answered_ = false;
};

}  // namespace

std::string_view originOfHead(std::string_view head) {
  size_t lineStart = head.find("\r\n");
  // Starting after the first line break skips the request line, so an "Origin:" there is not taken
  // for a header.
  while (lineStart != std::string_view::npos) {
    lineStart += 2;
    const size_t lineEnd = head.find("\r\n", lineStart);
    const std::string_view line =
        head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                 : lineEnd - lineStart);
    // The blank line ends the headers; anything after it is body.
    if (line.empty()) break;
    if (startsWithNoCase(line, "origin:")) {
      if (lineEnd == std::string_view::npos) break;  // cut off: not the whole value
      return trimmed(line.substr(7));
    }
    lineStart = lineEnd;
  }
  return {};
}

void refusalDesk::refuse(tcp::socket socket) {
  // No slot is taken without a CORS source, since reading the head could add nothing to the reply.
  if (!cors_ || *waiting_ >= slots_) return listener::refuse(socket);
  try {
    std::make_shared<refusal>(std::move(socket), cors_, waiting_)->start();
  } catch (const std::exception&) {
    // No memory for the wait: the client's connection ends unanswered.
  }
}

}  // namespace lumora
