// The explicit trust reset: listing pinned router keys and saved profiles,
// forgetting one pin or one profile, safely while the helper runs.
//
// Two processes may want to change the state file: the helper and the trust
// command. They never both write it:
// - the helper holds an exclusive lock on "helper-state.lock" in the data
//   directory from before it reads the state file until it ends;
// - a second helper on the same state finds the lock taken and does not start;
// - while it runs it answers requests on a Unix socket in a directory of
//   $XDG_RUNTIME_DIR that only its user can enter (the peer's uid is checked
//   on both ends), and makes each change itself through its state store;
// - with no helper running, the command takes the same lock and changes the
//   file through a state store of its own (atomic replace).
// A web page cannot open a Unix socket, so none can reach this.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "state/models.h"
#include "state/storage.h"

namespace lumora {

// An exclusive flock on the data directory's lock file, released when dropped.
class stateLock {
 public:
  explicit stateLock(uniqueFd fd) : fd_(std::move(fd)) {}

 private:
  uniqueFd fd_;  // closing it lets the lock go
};

// Takes the lock at once or not at all, and writes `holder` (who takes it:
// program, pid, address) into the lock file for whoever finds it taken.
// Creates the data directory (0700) when it is missing.
enum class lockFailure { busy, error };
struct lockError {
  lockFailure kind;
  std::string message;
  std::string holder;  // busy: what the holder wrote of itself, empty when unknown
};
std::expected<std::unique_ptr<stateLock>, lockError> takeStateLock(const std::string& dataDir,
                                                                   std::string_view holder);

// The control socket that belongs to the state in `dataDir`, or empty when
// $XDG_RUNTIME_DIR (or `runtimeDir`) is unset or not absolute.
std::string trustSocketPath(const std::string& dataDir);
std::string trustSocketPath(const std::string& dataDir, const char* runtimeDir);

// How long one client of the control socket has to send its request, and
// again to take its answer; the helper's own work (a keyring prompt) is not
// counted. No client holds the socket, or delays another, for longer.
inline constexpr std::chrono::milliseconds kControlClientDeadline{3000};

// What a running helper says of itself to "status".
struct helperFacts {
  std::string address;               // the listen address, host:port
  std::vector<std::string> origins;  // the allowed origins
  std::string dataDir;
};

// One request, as the command sends it: {"op": "list"}, {"op": "status"} or
// {"op": "forget-host", "address": A} or {"op": "forget-profile", "id": P}.
// The reply is a JSON object: the listing, the status (only with `facts`:
// running, pid, address, origins, dataDir, pins, profiles), {"done": text} or
// {"error": text}.
std::string answerTrustRequest(helperStateStore& store, std::string_view request,
                               const helperFacts* facts = nullptr);

// The listing of a "list" request, from the store or from the file.
std::string trustListing(const std::map<std::string, trustedHostRecord>& hosts,
                         const std::vector<credentialProfile>& profiles);

// The helper's side: serves the socket on one thread of its own until dropped.
// Clients are served side by side, each within `deadline`; errors on a
// connection end that connection, never the helper.
class trustControlServer {
 public:
  static Result<std::unique_ptr<trustControlServer>> start(
      std::shared_ptr<helperStateStore> store, const std::string& socketPath,
      std::chrono::milliseconds deadline = kControlClientDeadline, helperFacts facts = {});
  ~trustControlServer();
  trustControlServer(const trustControlServer&) = delete;
  trustControlServer& operator=(const trustControlServer&) = delete;

  struct impl;

 private:
  explicit trustControlServer(std::shared_ptr<impl> impl);

  std::shared_ptr<impl> impl_;
  std::thread thread_;  // last: starts once everything above exists
};

// What the helper's main does: the lock before the state is read, then the
// socket once the store exists. Without the lock the helper does not start:
// `begin` fails with a line that names the other holder. The socket is
// skipped silently when it cannot be had (the command then says why it
// cannot reach the helper).
class trustControl {
 public:
  // `listenAddr`: the address the helper is about to listen on, to name it
  // to a second helper.
  static Result<trustControl> begin(std::string_view listenAddr);
  void serve(std::shared_ptr<helperStateStore> store, helperFacts facts = {});

 private:
  std::string dataDir_;
  std::unique_ptr<stateLock> lock_;
  std::unique_ptr<trustControlServer> server_;
};

// The command's side: sends one request to a running helper. `notRunning` is
// set when nothing listens at `socketPath` (then the command works on the
// file itself, under the lock). Refuses, before sending anything, a socket
// whose directory is not the user's own or is writable by others, and a peer
// that runs as another user.
struct trustAsk {
  bool notRunning = false;
  std::string reply;
};
Result<trustAsk> askRunningHelper(const std::string& socketPath, std::string_view request);

}  // namespace lumora
