// The HTTP transport's limits. The defaults are what the helper runs with.
#pragma once

#include <chrono>
#include <cstddef>

namespace lumora {

struct httpLimits {
  // One deadline per phase of a request, each this long: a connection may wait
  // this long for the first byte of a request (a new connection, or idle
  // keep-alive between requests), and the request's headers and body must
  // then arrive within this time of that first byte. Lifted before the
  // handler runs, so neither a long scan nor a stream is cut off.
  std::chrono::milliseconds requestDeadline{10'000};
  // A reply or stream write that the client does not take within this time
  // ends the connection.
  std::chrono::milliseconds writeDeadline{60'000};
  size_t headerBytes = 64 * 1024;
  size_t bodyBytes = 1024 * 1024;
  // Open connections at most; lowered at start to the descriptor limit less
  // `descriptorReserve`. At the cap the connection waiting longest for a
  // request (idle, or still sending one; never a stream or a request being
  // served) is closed to make room; when none waits, the new one gets 503 and
  // is closed. An open connection costs about 2 KiB, so a flood of any size
  // keeps the helper's memory within about 32 MiB.
  size_t maxConnections = 8'192;
  size_t descriptorReserve = 128;
  // Clients turned away at the cap that may wait a moment for their request
  // head, so that the 503 carries the CORS headers of an allowed origin; the
  // rest get it at once without them. Taken from `descriptorReserve`.
  size_t refusalSlots = 16;
  // Live pieces a stream holds while its socket takes nothing more; one more
  // ends the stream (its client reconnects and replays): a stream is never
  // thinned. The replay given at its start does not count: it is shared with
  // the session's backlog.
  size_t streamQueue = 16;
  // Live pieces a stream holds before the loop has had a turn to write them;
  // a bound on memory only, far above any burst. One more ends the stream.
  size_t streamUnsent = 4'096;
  // What a stream writes in one turn of the event loop at most, so that a
  // replay of any size leaves room for every other request between slices.
  size_t streamSliceBytes = 64 * 1024;
};

}  // namespace lumora
