// The explicit trust reset: listing pinned router keys and saved profiles,
// forgetting one pin or one profile, safely while the helper runs.
//
// Two processes may want to change the state file: the helper and the trust
// command. They never both write it:
// - the helper holds an exclusive lock on "helper-state.lock" in the data
//   directory from before it reads the state file until it ends;
// - while it runs it answers requests on a Unix socket in a directory of
//   $XDG_RUNTIME_DIR that only its user can enter (the peer's uid is checked
//   too), and makes each change itself through its state store;
// - with no helper running, the command takes the same lock and changes the
//   file through a state store of its own (atomic replace).
// A web page cannot open a Unix socket, so none can reach this.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fd.h"
#include "models.h"
#include "storage.h"

namespace lumora {

// An exclusive flock on the data directory's lock file, released when dropped.
class stateLock {
 public:
  explicit stateLock(uniqueFd fd) : fd_(std::move(fd)) {}

 private:
  uniqueFd fd_;  // closing it lets the lock go
};

// Takes the lock, waiting at most `wait` for another holder to let go.
// Creates the data directory (0700) when it is missing.
enum class lockFailure { busy, error };
struct lockError {
  lockFailure kind;
  std::string message;
};
std::expected<std::unique_ptr<stateLock>, lockError> takeStateLock(
    const std::string& dataDir, std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// The control socket that belongs to the state in `dataDir`, or empty when
// $XDG_RUNTIME_DIR is unset or not absolute.
std::string trustSocketPath(const std::string& dataDir);

// One request, as the command sends it: {"op": "list"} or
// {"op": "forget-host", "address": A} or {"op": "forget-profile", "id": P}.
// The reply is a JSON object: the listing, {"done": text} or {"error": text}.
std::string answerTrustRequest(helperStateStore& store, std::string_view request);

// The helper's side: serves the socket on one thread of its own until dropped.
// Errors on a connection end that connection, never the helper.
class trustControlServer {
 public:
  static Result<std::unique_ptr<trustControlServer>> start(std::shared_ptr<helperStateStore> store,
                                                           const std::string& socketPath);
  ~trustControlServer();
  trustControlServer(const trustControlServer&) = delete;
  trustControlServer& operator=(const trustControlServer&) = delete;

 private:
  trustControlServer(std::shared_ptr<helperStateStore> store, std::string path, uniqueFd fd);
  void acceptLoop();
  void answer(int conn);

  std::shared_ptr<helperStateStore> store_;
  const std::string path_;
  const uniqueFd fd_;
  std::thread thread_;  // last: starts once everything above exists
};

// What the helper's main does: the lock before the state is read, then the
// socket once the store exists. Each is skipped silently when it cannot be
// had (the command then says why it cannot reach the helper); the helper
// serves either way.
class trustControl {
 public:
  static trustControl begin();
  void serve(std::shared_ptr<helperStateStore> store);

 private:
  std::string dataDir_;
  std::unique_ptr<stateLock> lock_;
  std::unique_ptr<trustControlServer> server_;
};

// The command's side: sends one request to a running helper. `notRunning` is
// set when nothing listens at `socketPath` (then the command works on the
// file itself, under the lock).
struct trustAsk {
  bool notRunning = false;
  std::string reply;
};
Result<trustAsk> askRunningHelper(const std::string& socketPath, std::string_view request);

}  // namespace lumora
