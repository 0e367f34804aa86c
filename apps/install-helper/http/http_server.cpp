#include "http/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <optional>

#include "http/connection.h"
#include "http/connection_registry.h"
#include "http/event_stream.h"
#include "http/listener.h"
#include "http/loop_alarm.h"
#include "http/loop_handle.h"

namespace lumora {
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Everything on the loop; touched by the loop only, but for the posts through
// `loop` and the counts of the registry.
struct httpServer::impl {
  impl(httpLimits l, requestHandler h, corsHeaderLines cors)
      : limits(lowered(l)),
        handler(std::move(h)),
        registry(limits.requestDeadline),
        refusals(std::move(cors), limits.refusalSlots) {
    registry.onFirstWaiting([this] { armSweep(); });
    registry.onLastGone([this] {
      if (!stopping) sweep.cancel();  // when stopping, the alarm may be gone already
    });
  }

  static httpLimits lowered(httpLimits l) {
    l.maxConnections = connectionCap(l.maxConnections, l.descriptorReserve);
    return l;
  }

  const httpLimits limits;
  const requestHandler handler;
  // Before the loop, so that it outlives the connections its queued handlers
  // still hold.
  connectionRegistry registry;
  net::io_context io{1};
  std::shared_ptr<loopHandle> loop = std::make_shared<loopHandle>(io);
  streamDrain drain{loop, limits.streamSliceBytes};  // the streams with something to write
  loopAlarm sweep{io};                               // armed only while a connection waits
  listener listening{io};
  refusalDesk refusals;
  std::optional<Error> failure;
  bool stopping = false;

  void begin() {
    listening.start([this](tcp::socket socket) { admit(std::move(socket)); },
                    [this](Error e) {
                      failure = std::move(e);
                      io.stop();
                    });
  }

  // Serves on the calling thread until stopped. A handler that runs out of
  // memory loses its one operation (its connection ends), and the loop goes
  // on; the listener accepts again in a moment.
  void runLoop() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception&) {
        if (!stopping) listening.retrySoon();
      }
    }
  }

  // At the cap the connection waiting longest for a request makes room, else
  // the new one is turned away.
  void admit(tcp::socket socket) {
    const steadyTime accepted = steadyClock::now();
    if (registry.size() >= limits.maxConnections && !registry.closeLongestWaiting()) {
      return refusals.refuse(std::move(socket));
    }
    if (stopping) return;  // the client sees its end
    std::make_shared<connection>(std::move(socket), limits, handler, loop, registry, drain)
        ->start(accepted);
  }

  // Wakes when the phase of the connection waiting longest ends; with none
  // waiting the loop has nothing to wake for.
  void armSweep() {
    if (sweep.armed() || stopping) return;
    const auto next = registry.nextDeadline();
    if (!next) return;
    sweep.set(*next, [this] {
      if (stopping) return;
      registry.closeOverdue(steadyClock::now());
      armSweep();
    });
  }

  // Loop only, or with no loop running.
  void closeAll() {
    stopping = true;
    listening.close();
    sweep.close();
    registry.closeAll();
  }
};

httpServer::httpServer(httpLimits limits, requestHandler handler, corsHeaderLines cors)
    : impl_(std::make_shared<impl>(limits, std::move(handler), std::move(cors))) {}

httpServer::~httpServer() {
  if (thread_.joinable()) {
    stop();
  } else {
    impl_->closeAll();  // served on the caller's thread, if at all: no loop is running
  }
  impl_->loop->detach();
}

Status httpServer::listen(const std::string& addr) { return impl_->listening.open(addr); }

unsigned short httpServer::port() const { return impl_->listening.port(); }

Status httpServer::run() {
  impl_->begin();
  impl_->runLoop();
  if (impl_->failure) return std::unexpected(*impl_->failure);
  return {};
}

Status httpServer::start() {
  impl_->begin();
  try {
    thread_ = std::thread([i = impl_] { i->runLoop(); });
  } catch (const std::exception& e) {
    return fail(std::string("cannot start the server thread: ") + e.what());
  }
  return {};
}

void httpServer::stop() {
  if (!thread_.joinable()) return;
  net::post(impl_->io, [i = impl_.get()] {
    i->closeAll();
    // The failed operations of the closed connections run first.
    net::post(i->io, [i] { i->io.stop(); });
  });
  thread_.join();
  impl_->closeAll();  // in case the loop had ended already: the listener failed
  impl_->loop->detach();
}

size_t httpServer::openConnections() const { return impl_->registry.size(); }

size_t httpServer::openStreams() const { return impl_->registry.streams(); }

const httpLimits& httpServer::limits() const { return impl_->limits; }

}  // namespace lumora
