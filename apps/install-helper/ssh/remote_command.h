// One remote command over an SSH session: its output split into lines and
// handed to a callback as they arrive, its exit status or signal, and the
// owners of the libssh channel and event loop that it uses. Knows nothing of
// install runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ssh/ssh.h"

namespace lumora {

struct commandOutput {
  std::string stdoutText;
  std::string stderrText;
  std::optional<Error> error;  // set when the command failed, however
};

// Splits a byte stream into lines: LF ends a line, one CR before it is
// dropped, a last line without LF is kept (one trailing CR dropped), empty
// lines count. A line longer than the limit (`maxLine` unless given) is cut
// at the limit; the rest of that line is skipped up to its LF, and reading
// goes on.
class lineSplitter {
 public:
  static constexpr size_t maxLine = 1 << 20;
  explicit lineSplitter(std::function<void(std::string_view line)> onLine, size_t limit = maxLine)
      : onLine_(std::move(onLine)), limit_(limit) {}
  void feed(std::string_view data);
  void finish();

 private:
  void deliver();
  std::function<void(std::string_view)> onLine_;
  const size_t limit_;
  std::string partial_;
  bool skipping_ = false;
};

// Called once per output line of either stream, in the order they arrive.
using lineCallback = std::function<void(std::string_view line)>;

// Runs `command` on its own channel of `connection` with an empty standard
// input, with no time limit: it ends when the channel does or the connection
// is gone. Every output line goes to `onLine` as it arrives.
commandOutput runRemoteCommand(ssh_session_struct* connection, const std::string& command,
                               const lineCallback& onLine);

// A logged-in router that runs commands; the one seam in front of "run a
// command" for the install run.
class remoteShell {
 public:
  virtual ~remoteShell() = default;
  virtual commandOutput Run(const std::string& command, const lineCallback& onLine) = 0;
};

// The system remote shell: an authenticated SSH session, owned.
class sshShell : public remoteShell {
 public:
  explicit sshShell(sshSessionPtr session) : session_(std::move(session)) {}
  commandOutput Run(const std::string& command, const lineCallback& onLine) override {
    return runRemoteCommand(session_.get(), command, onLine);
  }

 private:
  sshSessionPtr session_;
};

}  // namespace lumora
