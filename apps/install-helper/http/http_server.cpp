#include "http/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <optional>
#include <vector>

#include "http/listener.h"
#include "http/serving_loop.h"

namespace lumora {
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// One loop per core, up to the limit's number.
size_t loopCount(size_t wanted) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(wanted, 1, cores);
}

}  // namespace

struct httpServer::impl {
  impl(httpLimits l, requestHandler h, corsHeaderLines cors)
      : limits(l), handler(std::move(h)), refusals(std::move(cors), limits.refusalSlots) {
    limits.maxConnections = connectionCap(limits.maxConnections, limits.descriptorReserve);
    const size_t n = loopCount(limits.loops);
    for (size_t i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<servingLoop>(limits, handler));
      loops.back()->sendStreamsTo(first());
    }
    listening.emplace(first().io());
  }

  httpLimits limits;
  requestHandler handler;
  refusalDesk refusals;                             // on the first loop
  std::vector<std::unique_ptr<servingLoop>> loops;  // the first also runs the listener
  std::optional<listener> listening;
  std::vector<std::thread> threads;  // of every loop but the first
  std::atomic<size_t> handing{0};    // sockets on their way to another loop
  size_t next = 0;
  std::optional<Error> failure;
  bool stopping = false;

  servingLoop& first() { return *loops.front(); }

  size_t openConnections() const {
    size_t open = handing.load();
    for (const auto& loop : loops) open += loop->connections();
    return open;
  }

  // Starts the loops beyond the first on threads of their own; with no thread
  // to be had, the loops that have one serve.
  void startOtherLoops() {
    for (size_t i = 1; i < loops.size(); ++i) {
      loops[i]->keepRunning();
      try {
        threads.emplace_back([loop = loops[i].get()] { loop->run({}); });
      } catch (const std::exception&) {
        loops.resize(i);
        break;
      }
    }
  }

  void begin() {
    startOtherLoops();
    listening->start([this](tcp::socket socket) { admit(std::move(socket)); },
                     [this](Error e) {
                       failure = std::move(e);
                       first().io().stop();
                     });
  }

  void runFirstLoop() {
    first().run([this] {
      if (!stopping) listening->retrySoon();
    });
  }

  // New connections go to the loops in turn. At the cap the connection
  // waiting longest, on whichever loop, makes room, else the new one is
  // turned away.
  void admit(tcp::socket socket) {
    const steadyTime accepted = steadyClock::now();
    if (openConnections() < limits.maxConnections) {
      handOver(
          std::move(socket), next++ % loops.size(),
          [accepted](servingLoop& loop, tcp::socket s) { loop.serve(std::move(s), accepted); });
      return;
    }
    const auto to = loopWaitingLongest();
    if (!to) return refusals.refuse(std::move(socket));
    if (*to == 0) {
      first().makeRoom();
      return first().serve(std::move(socket), accepted);
    }
    // Room is made on the other loop. No client is taken meanwhile, so that
    // the next one at the cap finds the waiting order as it then is.
    listening->hold();
    auto resume = std::shared_ptr<void>(nullptr, [this](void*) { resumeListening(); });
    handOver(std::move(socket), *to, [this, accepted, resume](servingLoop& loop, tcp::socket s) {
      if (loop.makeRoom()) return loop.serve(std::move(s), accepted);
      // What waited there was served in between.
      handOver(std::move(s), 0,
               [this, resume](servingLoop&, tcp::socket t) { refusals.refuse(std::move(t)); });
    });
  }

  // Any thread; once the room is made, or its attempt has ended in any way.
  void resumeListening() noexcept {
    try {
      first().post([this] {
        if (!stopping) listening->resume();
      });
    } catch (const std::exception&) {
      // Out of memory even for this: the listener takes clients again when
      // its hold's limit passes.
    }
  }

  std::optional<size_t> loopWaitingLongest() const {
    std::optional<size_t> found;
    std::optional<steadyTime> since;
    for (size_t i = 0; i < loops.size(); ++i) {
      const auto t = loops[i]->longestWaitingSince();
      if (t && (!since || *t < *since)) found = i, since = t;
    }
    return found;
  }

  // Runs `then` with the socket on loop `to`: at once when that is the loop
  // running this, else posted there with the socket moved onto it. A socket
  // that cannot be moved is closed.
  template <class F>
  void handOver(tcp::socket socket, size_t to, F then) {
    servingLoop& loop = *loops[to];
    if (loop.holds(socket)) return then(loop, std::move(socket));
    auto moved = loop.take(std::move(socket));
    if (!moved) return;
    ++handing;
    bool posted = false;
    try {
      posted = loop.post([this, &loop, s = std::move(*moved), then]() mutable {
        --handing;
        then(loop, std::move(s));
      });
    } catch (const std::exception&) {
    }
    if (!posted) --handing;  // the socket closed with the handler
  }

  // Loop only, or with no loop running.
  void closeListener() {
    stopping = true;
    listening->close();
  }

  // Stops the loops beyond the first and waits for their threads.
  void stopOtherLoops() {
    for (size_t i = 1; i < loops.size(); ++i) loops[i]->stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  // Before the first loop runs.
  void serveOnOneLoop() {
    stopOtherLoops();
    for (size_t i = 1; i < loops.size(); ++i) loops[i]->detach();
    loops.resize(1);
  }

  void detachAll() {
    for (auto& loop : loops) loop->detach();
  }
};

httpServer::httpServer(httpLimits limits, requestHandler handler, corsHeaderLines cors)
    : impl_(std::make_shared<impl>(limits, std::move(handler), std::move(cors))) {}

httpServer::~httpServer() {
  if (thread_.joinable()) {
    stop();
  } else {
    // Served on the caller's thread, if at all: no loop is running.
    impl_->closeListener();
    for (auto& loop : impl_->loops) loop->closeAll();
  }
  impl_->detachAll();
}

Status httpServer::listen(const std::string& addr) { return impl_->listening->open(addr); }

unsigned short httpServer::port() const { return impl_->listening->port(); }

Status httpServer::run() {
  impl_->begin();
  impl_->runFirstLoop();
  impl_->stopOtherLoops();
  if (impl_->failure) return std::unexpected(*impl_->failure);
  return {};
}

Status httpServer::start() {
  impl_->begin();
  auto runFirst = [i = impl_] { i->runFirstLoop(); };
  try {
    thread_ = std::thread(runFirst);
  } catch (const std::exception&) {
    // The first loop, which listens, has the first claim on a thread: the
    // others give theirs up and it serves alone.
    impl_->serveOnOneLoop();
    try {
      thread_ = std::thread(runFirst);
    } catch (const std::exception& e) {
      return fail(std::string("cannot start the server thread: ") + e.what());
    }
  }
  return {};
}

void httpServer::stop() {
  if (!thread_.joinable()) return;
  net::post(impl_->first().io(), [i = impl_.get()] { i->closeListener(); });
  impl_->first().stop();
  impl_->stopOtherLoops();
  thread_.join();
  impl_->detachAll();
}

size_t httpServer::openConnections() const { return impl_->openConnections(); }

size_t httpServer::openStreams() const {
  size_t open = 0;
  for (const auto& loop : impl_->loops) open += loop->streams();
  return open;
}

const httpLimits& httpServer::limits() const { return impl_->limits; }

}  // namespace lumora
