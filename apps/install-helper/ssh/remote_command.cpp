#include "ssh/remote_command.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cerrno>

namespace lumora {

// ---- lines -----------------------------------------------------------------------

void lineSplitter::feed(std::string_view data) {
  while (!data.empty()) {
    const size_t lf = data.find('\n');
    if (skipping_) {
      if (lf == std::string_view::npos) return;
      skipping_ = false;
      data.remove_prefix(lf + 1);
      continue;
    }
    const std::string_view piece = data.substr(0, lf);
    // One byte beyond the limit is kept: it may be the CR of a CR LF.
    const size_t room = limit_ + 1 - partial_.size();
    if (piece.size() > room) {
      partial_.append(piece.substr(0, room));
      deliver();  // cuts it to the limit
      skipping_ = lf == std::string_view::npos;
      data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
      continue;
    }
    partial_.append(piece);
    if (lf == std::string_view::npos) return;
    deliver();
    data.remove_prefix(lf + 1);
  }
}

void lineSplitter::finish() {
  if (!skipping_ && !partial_.empty()) deliver();
  skipping_ = false;
  partial_.clear();
}

void lineSplitter::deliver() {
  if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  if (partial_.size() > limit_) partial_.resize(limit_);
  onLine_(partial_);
  partial_.clear();
}

namespace {

// What one command's channel has delivered so far. Filled by libssh's channel
// callbacks, which run on the calling thread inside ssh_event_dopoll.
class commandRun {
 public:
  explicit commandRun(const lineCallback& onLine)
      : outLines_([this](std::string_view line) { take(stdoutText, line); }),
        errLines_([this](std::string_view line) { take(stderrText, line); }),
        onLine_(onLine) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = onData;
    callbacks_.channel_eof_function = onEOF;
    callbacks_.channel_close_function = onClose;
    callbacks_.channel_exit_status_function = onExitStatus;
    callbacks_.channel_exit_signal_function = onExitSignal;
  }
  commandRun(const commandRun&) = delete;
  commandRun& operator=(const commandRun&) = delete;

  ssh_channel_callbacks callbacks() { return &callbacks_; }

  bool ended() const { return closed_ || (eof_ && (exitStatus_ || !exitSignal_.empty())); }

  // Delivers a last line without LF on either stream.
  void finish() {
    outLines_.finish();
    errLines_.finish();
  }

  std::optional<Error> outcome(bool connectionLost) const {
    if (!exitSignal_.empty()) return Error{"remote command ended by signal " + exitSignal_};
    if (exitStatus_) {
      if (*exitStatus_ == 0) return std::nullopt;
      return Error{"remote command exited with status " + std::to_string(*exitStatus_)};
    }
    if (connectionLost) return Error{"ssh: connection lost while the command ran"};
    return Error{"remote command ended without an exit status"};
  }

  std::string stdoutText;
  std::string stderrText;

 private:
  void take(std::string& buffer, std::string_view line) {
    buffer.append(line);
    buffer += '\n';
    if (onLine_) onLine_(line);
  }

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self) {
    auto* run = static_cast<commandRun*>(self);
    (isStderr != 0 ? run->errLines_ : run->outLines_)
        .feed(std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
  }
  static void onEOF(ssh_session, ssh_channel, void* self) {
    static_cast<commandRun*>(self)->eof_ = true;
  }
  static void onClose(ssh_session, ssh_channel, void* self) {
    static_cast<commandRun*>(self)->closed_ = true;
  }
  static void onExitStatus(ssh_session, ssh_channel, int status, void* self) {
    static_cast<commandRun*>(self)->exitStatus_ = status;
  }
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*,
                           const char*, void* self) {
    auto* run = static_cast<commandRun*>(self);
    run->exitSignal_ = (signal != nullptr && *signal != '\0') ? signal : "?";
  }

  lineSplitter outLines_;
  lineSplitter errLines_;
  const lineCallback& onLine_;
  ssh_channel_callbacks_struct callbacks_{};
  bool eof_ = false;
  bool closed_ = false;
  std::optional<int> exitStatus_;
  std::string exitSignal_;
};

// Owns one channel: on every way out its callbacks are detached (libssh may keep
// a channel that the peer has not closed yet), then it is closed and freed.
class channelHandle {
 public:
  explicit channelHandle(ssh_session session) : channel_(ssh_channel_new(session)) {}
  ~channelHandle() {
    if (channel_ == nullptr) return;
    if (callbacks_ != nullptr) ssh_remove_channel_callbacks(channel_, callbacks_);
    if (ssh_channel_is_open(channel_) != 0) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  channelHandle(const channelHandle&) = delete;
  channelHandle& operator=(const channelHandle&) = delete;

  ssh_channel get() const { return channel_; }
  int attach(ssh_channel_callbacks callbacks) {
    const int rc = ssh_set_channel_callbacks(channel_, callbacks);
    if (rc == SSH_OK) callbacks_ = callbacks;
    return rc;
  }

 private:
  ssh_channel channel_;
  ssh_channel_callbacks callbacks_ = nullptr;
};

// Watches one session in an ssh_event; the session is handed back on every way out.
class eventLoop {
 public:
  explicit eventLoop(ssh_session session) : session_(session), event_(ssh_event_new()) {
    if (event_ != nullptr && ssh_event_add_session(event_, session_) == SSH_OK) added_ = true;
  }
  ~eventLoop() {
    if (added_) ssh_event_remove_session(event_, session_);
    if (event_ != nullptr) ssh_event_free(event_);
  }
  eventLoop(const eventLoop&) = delete;
  eventLoop& operator=(const eventLoop&) = delete;

  bool ready() const { return added_; }
  // Processes whatever arrives within the time-out; false once the connection is gone.
  bool poll(int timeoutMs) {
    errno = 0;
    const int rc = ssh_event_dopoll(event_, timeoutMs);
    if (rc == SSH_ERROR && errno != EINTR) return false;
    return (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0 &&
           ssh_is_connected(session_) != 0;
  }

 private:
  ssh_session session_;
  ssh_event event_;
  bool added_ = false;
};

std::string sshError(ssh_session session, const char* what) {
  return std::string("ssh: ") + what + ": " + ssh_get_error(session);
}

}  // namespace

commandOutput runRemoteCommand(ssh_session_struct* connection, const std::string& command,
                               const lineCallback& onLine) {
  // Declared first so that it outlives the channel that calls into it.
  commandRun run(onLine);
  channelHandle channel(connection);
  if (channel.get() == nullptr) return {{}, {}, Error{sshError(connection, "new channel")}};
  if (ssh_channel_open_session(channel.get()) != SSH_OK) {
    return {{}, {}, Error{sshError(connection, "open session")}};
  }
  if (channel.attach(run.callbacks()) != SSH_OK) {
    return {{}, {}, Error{sshError(connection, "output callbacks")}};
  }
  // libssh takes the command as a C string; a cut command is not run.
  if (command.find('\0') != std::string::npos)
    return {{}, {}, Error{"remote command contains NUL"}};
  if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
    return {{}, {}, Error{sshError(connection, "exec")}};
  }
  // The command's standard input is empty. A failed EOF shows up below as a
  // lost connection, so its result is not looked at here.
  (void)ssh_channel_send_eof(channel.get());

  bool lost = false;
  {
    eventLoop loop(connection);
    if (!loop.ready()) {
      lost = true;
    } else {
      // No time limit on the command: the loop ends when the channel does, or
      // when the connection is gone (the socket's keepalives notice a dead peer).
      while (!run.ended()) {
        if (!loop.poll(1000)) {
          lost = !run.ended();
          break;
        }
      }
    }
  }
  run.finish();
  commandOutput result{std::move(run.stdoutText), std::move(run.stderrText), run.outcome(lost)};
  return result;
}

}  // namespace lumora
