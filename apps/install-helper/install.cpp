/*
 * Runs one installation on a router over SSH and reports each stage through the session's events
 * and log. RunInstall probes the host key, logs in with a typed or saved password, then runs the
 * download, bootstrap and verify commands in that order on the one connection, stopping at the
 * first failure. Each command's output passes through a line splitter into the log and into a text
 * buffer, and the verify command's buffer is decoded as JSON to decide the last stages. The pins
 * and profiles held in the state store tie the parts together: they decide which host key is
 * accepted and which saved password may be tried on a target.
 */
#include "install.h"

#include "json.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>

#include "sessions.h"
#include "storage.h"

namespace lumora {

// ---- lines -----------------------------------------------------------------------

void lineSplitter::feed(std::string_view data) {
  // Data may break anywhere, so an unfinished line stays in partial_ between calls. With a limit
  // of 4, "abcdefg\nhi\n" fills partial_ with "abcde", delivers "abcd", drops "fg" with its LF,
  // and then delivers "hi".
  while (!data.empty()) {
    const size_t lf = data.find('\n');
    // The head of this overlong line was already delivered, so everything up to and including its
    // LF is discarded, across as many calls as that takes.
    if (skipping_) {
      if (lf == std::string_view::npos) return;
      skipping_ = false;
      data.remove_prefix(lf + 1);
      continue;
    }
    const std::string_view piece = data.substr(0, lf);
    // One byte beyond the limit is kept: it may be the CR of a CR LF.
    const size_t room = maxLine + 1 - partial_.size();
    // partial_ holds at most maxLine + 1 bytes here, so the subtraction above cannot wrap. A piece
    // that exactly fills the room is still accepted: with a limit of 4, "abcd\r" is a full line
    // whose CR goes on delivery.
    if (piece.size() > room) {
      partial_.append(piece.substr(0, room));
      deliver();  // cuts it to the limit
      // Skipping is needed only when the LF has not come yet; when it is in this data, the
      // remove_prefix below already steps past it.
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

// Called when the stream has ended, to deliver a last line that had no LF. While skipping, the
// line's head has already gone out, so nothing more is delivered. The state is reset, so the
// splitter could take a new stream afterwards.
void lineSplitter::finish() {
  if (!skipping_ && !partial_.empty()) deliver();
  skipping_ = false;
  partial_.clear();
}

// The CR is removed before the cut on purpose. Cutting first could turn a CR from the middle of an
// overlong line into its last byte and lose it. An empty line is delivered too, as an empty
// string.
void lineSplitter::deliver() {
  if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  if (partial_.size() > maxLine) partial_.resize(maxLine);
  onLine_(partial_);
  partial_.clear();
}

// ---- small helpers -------------------------------------------------------------

std::string shellQuote(std::string_view value) {
  // Inside single quotes the shell takes every character literally except the quote itself. Each
  // quote therefore closes the string, adds a double-quoted ' and opens it again: it's becomes
  // 'it'"'"'s'. An empty value gives '', which is still one argument.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Whitespace alone counts as empty, so a version of " \n" gives "failure".
std::string statusFromNonEmpty(std::string_view value) {
  return trimSpace(value).empty() ? "failure" : "success";
}

std::string statusFromExpected(std::string_view value, std::string_view expected) {
  return value == expected ? "success" : "failure";
}

// Trimming serves only the emptiness test; a non-empty value is returned with its surrounding
// whitespace intact.
std::string nonEmptyOr(std::string_view value, std::string_view fallback) {
  return std::string(trimSpace(value).empty() ? fallback : value);
}

// Trailing slashes are stripped so that the path joins with exactly one. The old script is removed
// first and the steps are joined by &&, so a failed download cannot leave an earlier run's script
// in place for the bootstrap step. The URL is quoted because the origin becomes part of a shell
// command.
std::string downloadCommand(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  std::string url(origin);
  url += "/install/ax3000t-bootstrap.sh";
  return "rm -f /tmp/lumora-ax3000t-bootstrap.sh && wget -O /tmp/lumora-ax3000t-bootstrap.sh " +
         shellQuote(url);
}

// ---- the status document -----------------------------------------------------------

namespace {

// Key names fold as letter case is folded in Unicode: ASCII letters, and the
// KELVIN SIGN and LONG S, which fold to "k" and "s".
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      // The character takes three bytes in UTF-8; two are skipped here and the loop's own
      // increment takes the third. The two-byte case below works the same way.
      i += 2;
    } else if (key.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      i += 1;
    } else {
      const char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// `name` is given in lower case.
bool keyIs(std::string_view key, std::string_view exact, std::string_view folded) {
  // The exact comparison only spares building the folded copy for the usual spelling. `folded`
  // must be what foldKey makes of `exact`, or other spellings of the key would not match.
  return key == exact || foldKey(key) == folded;
}

// Reads a string member into `out`; a null leaves `out` as it is.
Status readString(const boost::json::value& v, std::string& out) {
  // Callers rely on a null being no error: a state or version that is null keeps whatever an
  // earlier spelling of the key set, or stays empty.
  if (v.is_null()) return {};
  const auto* s = v.if_string();
  if (s == nullptr) return fail("status document: a value is not a string");
  out = json::coerceUTF8(*s);
  return {};
}

// Merges into `out` and does not replace it, because readInventory calls this once for each key
// spelling that folds to "packageversions". A name already present gets the later version and
// keeps its place, so names stay unique. A null version is stored as an empty string, which the
// checklist then shows as not found.
Status readPackages(const boost::json::object& packages,
                    std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& [name, v] : packages) {
    std::string version;
    if (auto r = readString(v, version); !r) return r;
    const std::string key(name.data(), name.size());
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == key; });
    if (it != out.end()) {
      it->second = std::move(version);
    } else {
      out.emplace_back(key, std::move(version));
    }
  }
  return {};
}

// Keys other than these three are skipped with r left at its successful default, so a router may
// report more services without failing the decode. The first value of a wrong type ends the
// reading with an error.
Status readHealth(const boost::json::object& health, remoteVerification& out) {
  for (const auto& [key, v] : health) {
    Status r;
    if (keyIs(key, "controller", "controller")) {
      r = readString(v, out.controllerState);
    } else if (keyIs(key, "passwall", "passwall")) {
      r = readString(v, out.passwallState);
    } else if (keyIs(key, "dnsmasq", "dnsmasq")) {
      r = readString(v, out.dnsmasqState);
    }
    if (!r) return r;
  }
  return {};
}

// Null members are treated like absent ones, while a member of another type is an error. Unknown
// keys are ignored.
Status readInventory(const boost::json::object& inventory, remoteVerification& out) {
  for (const auto& [key, v] : inventory) {
    if (keyIs(key, "controllerVersion", "controllerversion")) {
      if (auto r = readString(v, out.controllerVersion); !r) return r;
    } else if (keyIs(key, "packageVersions", "packageversions")) {
      if (v.is_null()) continue;
      const auto* packages = v.if_object();
      if (packages == nullptr) return fail("status document: packageVersions is not an object");
      if (auto r = readPackages(*packages, out.packageVersions); !r) return r;
    } else if (keyIs(key, "serviceHealth", "servicehealth")) {
      if (v.is_null()) continue;
      const auto* health = v.if_object();
      if (health == nullptr) return fail("status document: serviceHealth is not an object");
      if (auto r = readHealth(*health, out); !r) return r;
    }
  }
  return {};
}

}  // namespace

// Turns the verify command's standard output into the few fields the checklists need. An empty
// result is not an error: a null document, or one without an inventory, leaves the states empty,
// and the caller then fails them for not being "running".
Result<remoteVerification> decodeRemoteVerification(std::string_view text) {
  // Monotonic storage: releasing a deeply nested document needs no recursion.
  boost::json::monotonic_resource storage;
  boost::json::parse_options options;
  // Stray non-UTF-8 bytes in the output must not fail the whole document; the strings that are
  // used go through coerceUTF8 in readString.
  options.allow_invalid_utf8 = true;
  options.max_depth = 10000;
  boost::system::error_code ec;
  // The parsed value lives in `storage`, which is declared earlier and so outlives it. Strings are
  // copied into `out` before either is released.
  const boost::json::value doc = boost::json::parse(json::mendLoneSurrogates(text), ec, &storage, options);
  if (ec) return fail("status document: " + ec.message());

  remoteVerification out;
  if (doc.is_null()) return out;
  const auto* top = doc.if_object();
  if (top == nullptr) return fail("status document: not an object");
  // Keys are compared by folding, so the whole object is walked instead of looked up. Should both
  // "inventory" and "Inventory" occur, both are read in document order and the later one
  // overwrites the fields it sets.
  for (const auto& [key, v] : *top) {
    if (!keyIs(key, "inventory", "inventory") || v.is_null()) continue;
    const auto* inventory = v.if_object();
    if (inventory == nullptr) return fail("status document: inventory is not an object");
    if (auto r = readInventory(*inventory, out); !r) return std::unexpected(r.error());
  }
  return out;
}

// ---- login -------------------------------------------------------------------------

Result<sshSessionPtr> helperInstaller::connect(const std::string& targetIP,
                                               const std::string& password,
                                               const std::string& firstUseKey) {
  // An empty required key means that only the pin and the first-use key restrict the host.
  return login(targetIP, password, firstUseKey, {});
}

// Dials the target and holds the presented host key against two independent conditions: the
// expected key (the pin, or without one the first-use key) and requiredKey, which ties a saved
// password to its own router. An empty string sets no condition. If both are set and differ, no
// key can satisfy them and the login fails.
Result<sshSessionPtr> helperInstaller::login(const std::string& targetIP, const std::string& password,
                                             const std::string& firstUseKey,
                                             const std::string& requiredKey) {
  const std::string pinned = state_.trustedFingerprint(targetIP);
  // Without a pin, the key the user was shown (the probe's) is the one that
  // may receive the password.
  const std::string& expected = pinned.empty() ? firstUseKey : pinned;
  std::string observed;
  const hostKeyCheck check = [&](const std::string& fingerprint) -> Status {
    // Recorded so that the key actually presented can be pinned after the dial; the dial's outcome
    // is not consulted for it.
    observed = fingerprint;
    if (!expected.empty() && fingerprint != expected) return fail("host key mismatch");
    if (!requiredKey.empty() && fingerprint != requiredKey) return fail("host key mismatch");
    return {};
  };
  sshDialOutcome outcome = dialSSH(targetIP, password, std::chrono::seconds(6), check);
  if (outcome.error) return fail(outcome.error->message);
  if (!outcome.session) return fail("ssh: the dial gave no connection");
  // Reached only once the dial gave a session without an error, so a failed login pins nothing. An
  // existing pin is left untouched.
  if (pinned.empty() && !observed.empty()) {
    (void)state_.upsertTrustedHost(targetIP, observed);  // a failed pin write is ignored
  }
  return std::move(outcome.session);
}

// Decides whether a saved password may be tried on this target. No value means the password must
// not be used, an empty string means no condition beyond the pin rules, and any other string is
// the key the host must present at login.
std::optional<std::string> helperInstaller::savedPasswordKey(const std::string& profileId,
                                                             const std::string& targetIP,
                                                             const std::string& presentedKey) {
  // Profiles are saved as "root@<address>" for the address they logged in to.
  constexpr std::string_view prefix = "root@";
  if (!profileId.starts_with(prefix)) return std::nullopt;
  const std::string home = profileId.substr(prefix.size());
  if (home == targetIP) return std::string();  // its own router, under the usual pin rules
  // Elsewhere only the router it was saved for, known by the key pinned for
  // its own address (a router that moved to another address).
  std::string homeKey = state_.trustedFingerprint(home);
  if (homeKey.empty()) return std::nullopt;
  // An early refusal when the probe has already shown another key. If no key is known yet, the
  // decision falls to login, which enforces the returned key during the dial.
  if (!presentedKey.empty() && presentedKey != homeKey) return std::nullopt;
  return homeKey;
}

// Collects the candidate passwords first, then tries them in order until one logs in. A typed
// password excludes all saved ones, and a named profile excludes the other profiles; only when
// neither is given are all listed profiles considered.
Result<loginResult> helperInstaller::connectWithProfiles(const std::string& targetIP,
                                                         const installRequest& request,
                                                         const std::string& firstUseKey) {
  struct attemptWithKey {
    authAttempt attempt;
    std::string requiredKey;  // the key the host must present; empty: the pin rules alone
  };
  std::vector<attemptWithKey> attempts;
  attempts.reserve(8);
  // A saved password is read only for a profile that may go to this target.
  auto addSaved = [&](const std::string& id) {
    std::optional<std::string> key = savedPasswordKey(id, targetIP, firstUseKey);
    if (!key) return;
    // A profile whose password cannot be read is left out without an error, so the remaining ones
    // still get their turn.
    if (auto saved = state_.getProfilePassword(id)) {
      attempts.push_back({{std::move(saved->profile), std::move(saved->password), "profile"}, std::move(*key)});
    }
  };
  if (!request.password.empty()) {
    // No profile is attached to a typed password, which is how RunInstall later tells the two
    // kinds of login apart.
    attempts.push_back({{std::nullopt, request.password, "manual"}, {}});
  } else if (!request.credentialProfileId.empty()) {
    addSaved(request.credentialProfileId);
  } else {
    for (const credentialProfile& profile : state_.listProfiles()) addSaved(profile.id);
  }
  for (attemptWithKey& a : attempts) {
    // The reason for a failed attempt is dropped here. Callers see the same "authentication
    // failed" for a wrong password, a key mismatch, an unreachable host or an empty list of
    // attempts.
    if (auto connection = login(targetIP, a.attempt.password, firstUseKey, a.requiredKey)) {
      return loginResult{std::move(*connection), std::move(a.attempt.profile)};
    }
  }
  return fail("authentication failed");
}

// ---- remote commands ---------------------------------------------------------------

namespace {

// What one command's channel has delivered so far. Filled by libssh's channel
// callbacks, which run on the calling thread inside ssh_event_dopoll.
class commandRun {
 public:
  // Only references to the session and the stage name are kept, so both must outlive the run. The
  // callbacks carry `this` as their user data, which is why the object must stay at one address
  // and cannot be copied.
  commandRun(installSession& session, const std::string& stage)
      : outLines_([this](std::string_view line) { take(stdoutText, line); }),
        errLines_([this](std::string_view line) { take(stderrText, line); }),
        session_(session),
        stage_(stage) {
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

  // EOF alone is not the end, because the exit status or signal is a separate message that may
  // come after it. Leaving at EOF could report a successful command as one without a status. A
  // closed channel ends the run whatever has arrived.
  bool ended() const { return closed_ || (eof_ && (exitStatus_ || !exitSignal_.empty())); }

  // Delivers a last line without LF on either stream.
  void finish() {
    outLines_.finish();
    errLines_.finish();
  }

  // What the command reported outranks the state of the connection: if status 0 arrived and the
  // connection then dropped, the command still counts as successful. Ending without any report is
  // an error, so success always rests on an explicit status 0.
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
  // The buffer is rebuilt from the split lines, so it is not a byte-exact copy: CR LF becomes LF,
  // a last line gains an LF, and overlong lines are cut. The log gets each line as it completes,
  // while the command is still running.
  void take(std::string& buffer, std::string_view line) {
    buffer.append(line);
    buffer += '\n';
    session_.emitLog(stage_, std::string(line));
  }

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self) {
    auto* run = static_cast<commandRun*>(self);
    (isStderr != 0 ? run->errLines_ : run->outLines_)
        .feed(std::string_view(static_cast<const char*>(data), len));
    // libssh takes the return value as the number of bytes consumed and would offer the rest
    // again. The splitter takes everything, so the full length is returned.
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
    // The placeholder keeps exitSignal_ non-empty, since ended() and outcome() take an empty
    // string to mean that no signal arrived.
    run->exitSignal_ = (signal != nullptr && *signal != '\0') ? signal : "?";
  }

  lineSplitter outLines_;
  lineSplitter errLines_;
  installSession& session_;
  const std::string& stage_;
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
    // Must come before the close and the free, so that libssh holds no pointer to a commandRun
    // that is about to be destroyed.
    if (callbacks_ != nullptr) ssh_remove_channel_callbacks(channel_, callbacks_);
    if (ssh_channel_is_open(channel_) != 0) ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  channelHandle(const channelHandle&) = delete;
  channelHandle& operator=(const channelHandle&) = delete;

  ssh_channel get() const { return channel_; }
  int attach(ssh_channel_callbacks callbacks) {
    const int rc = ssh_set_channel_callbacks(channel_, callbacks);
    // Remembered only on success, so the destructor removes just what was really registered.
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
    // added_ is true only if both the event was created and the session joined it; the destructor
    // and ready() rely on that. poll() may be called only when ready() is true.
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
    // Cleared so that a stale EINTR from some earlier call cannot hide a real error. A poll
    // interrupted by a signal is not a lost connection by itself; the session's status then
    // decides.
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

// libssh keeps only the latest error of a session, so this must be called right after the failing
// call.
std::string sshError(ssh_session session, const char* what) {
  return std::string("ssh: ") + what + ": " + ssh_get_error(session);
}

}  // namespace

// Runs one command on a fresh channel and blocks until it ends. Failures before the start return
// empty output with an error; afterwards the output gathered so far is returned together with the
// error, if there is one. The connection itself stays open, so the caller can run the next command
// on it.
commandOutput helperInstaller::runRemoteCommandStreaming(ssh_session_struct* connection,
                                                         const std::string& stage,
                                                         installSession& session,
                                                         const std::string& command) {
  // Declared first so that it outlives the channel that calls into it.
  commandRun run(session, stage);
  channelHandle channel(connection);
  if (channel.get() == nullptr) return {{}, {}, Error{sshError(connection, "new channel")}};
  if (ssh_channel_open_session(channel.get()) != SSH_OK) {
    return {{}, {}, Error{sshError(connection, "open session")}};
  }
  // The callbacks are attached before the exec request, so that output or an exit status arriving
  // right behind it is not missed.
  if (channel.attach(run.callbacks()) != SSH_OK) {
    return {{}, {}, Error{sshError(connection, "output callbacks")}};
  }
  // libssh takes the command as a C string; a cut command is not run.
  if (command.find('\0') != std::string::npos) return {{}, {}, Error{"remote command contains NUL"}};
  if (ssh_channel_request_exec(channel.get(), command.c_str()) != SSH_OK) {
    return {{}, {}, Error{sshError(connection, "exec")}};
  }
  // The command's standard input is empty. A failed EOF shows up below as a
  // lost connection, so its result is not looked at here.
  (void)ssh_channel_send_eof(channel.get());

  bool lost = false;
  {
    // The inner scope takes the session out of the event before the channel is closed below and
    // before the connection is used for another command.
    eventLoop loop(connection);
    if (!loop.ready()) {
      lost = true;
    } else {
      // No time limit on the command: the loop ends when the channel does, or
      // when the connection is gone (the socket's keepalives notice a dead peer).
      while (!run.ended()) {
        if (!loop.poll(1000)) {
          // The same poll can deliver the command's end and notice the connection closing, so the
          // connection counts as lost only if the end has not been seen.
          lost = !run.ended();
          break;
        }
      }
    }
  }
  // Must precede the moves below, or a last line without LF would be missing from both the text
  // and the log.
  run.finish();
  commandOutput result{std::move(run.stdoutText), std::move(run.stderrText), run.outcome(lost)};
  return result;
}

Result<remoteVerification> helperInstaller::verifyRemoteState(ssh_session_struct* connection,
                                                              installSession& session) {
  // The stage name here only labels the log lines. The output therefore appears under "passwall
  // verified" even though the caller reports the controller stage first.
  commandOutput output =
      runRemoteCommandStreaming(connection, "passwall verified", session, std::string(kVerifyCommand));
  if (output.error) return std::unexpected(*output.error);
  return decodeRemoteVerification(output.stdoutText);
}

// ---- the install run ---------------------------------------------------------------

namespace {

// An unreported version fails the first item and shows the fallback text, while an unreported
// state fails the second and shows an empty detail.
std::vector<checklistItem> controllerChecklist(const remoteVerification& v) {
  return {
      {"controller-package", "lumora-controller-agent установлен",
       statusFromNonEmpty(v.controllerVersion),
       nonEmptyOr(v.controllerVersion, "версия не определена")},
      {"controller-service", "Controller service", statusFromExpected(v.controllerState, "running"),
       v.controllerState},
  };
}

std::vector<checklistItem> passwallChecklist(const remoteVerification& v) {
  std::string version;
  for (const auto& [name, value] : v.packageVersions) {
    // readPackages keeps names unique, so at most one entry matches; with none, the version stays
    // empty and the item fails.
    if (name == "luci-app-passwall2") version = value;
  }
  return {
      {"passwall-package", "luci-app-passwall2 установлен", statusFromNonEmpty(version),
       nonEmptyOr(version, "пакет не найден")},
      {"passwall-service", "PassWall2 service", statusFromExpected(v.passwallState, "running"),
       v.passwallState},
      {"pending-review", "Новый роутер будет ждать review в панели", "success",
       "Open global enrollment оставляет новый роутер в pending/import-review lane до операторской "
       "проверки."},
  };
}

// The steps after the login, from the download to the last event.
void runRemoteSteps(helperInstaller& installer, ssh_session_struct* connection,
                    installSession& session, const std::string& origin) {
  // Each step depends on the one before, so a failure emits one event with its error code and
  // returns. "completed" is reached only when all commands succeeded and both services are
  // running.
  const commandOutput download = installer.runRemoteCommandStreaming(
      connection, "bootstrap downloaded", session, downloadCommand(origin));
  if (download.error) {
    session.emitStage("bootstrap downloaded", "failure",
                      "Не удалось скачать публичный bootstrap-скрипт на роутер.", "bootstrap_failed");
    return;
  }
  session.emitStage("bootstrap downloaded", "success", "Bootstrap-скрипт скачан на роутер.");

  const commandOutput bootstrap = installer.runRemoteCommandStreaming(
      connection, "packages installed", session, std::string(kBootstrapCommand));
  if (bootstrap.error) {
    session.emitStage("packages installed", "failure",
                      "Bootstrap завершился с ошибкой. Подробности смотрите в журнале ниже.",
                      "bootstrap_failed");
    return;
  }
  session.emitStage("packages installed", "success",
                    "Bootstrap-команда завершилась без shell-ошибки.");

  const Result<remoteVerification> verified = installer.verifyRemoteState(connection, session);
  if (!verified) {
    session.emitStage("controller running", "failure",
                      "Не удалось получить post-install статус с роутера.", "verification_failed");
    return;
  }
  // The controller is judged first: if both services are down, only the controller's failure is
  // reported and the PassWall2 checklist is not sent.
  if (verified->controllerState != "running") {
    session.emitStage("controller running", "failure",
                      "Bootstrap дошёл до проверки, но controller service не в running.",
                      "verification_failed", controllerChecklist(*verified));
    return;
  }
  session.emitStage("controller running", "success", "Controller service работает.", {},
                    controllerChecklist(*verified));
  if (verified->passwallState != "running") {
    session.emitStage("passwall verified", "failure",
                      "Controller поднялся, но PassWall2 не подтвердился как running.",
                      "verification_failed", passwallChecklist(*verified));
    return;
  }
  session.emitStage("passwall verified", "success", "PassWall2 подтверждён как running.", {},
                    passwallChecklist(*verified));
  session.emitStage("completed", "success",
                    "Установка завершена. Роутер должен появиться в панели и ждать review.");
}

}  // namespace

// Takes its arguments by value, so the session, origin and request live as long as the run does.
// It returns no result: the outcome is told only through the events, and each early return follows
// a failure event.
void helperInstaller::RunInstall(std::shared_ptr<installSession> session, std::string origin,
                                 installRequest request) {
  installSession& s = *session;
  const std::string& target = request.targetIp;
  s.emitStage("helper detected", "success", "Локальный helper принял install-команду.");

  const Result<probeResult> probe = fingerprinter_.ProbeFingerprint(target);
  if (!probe || !probe->reachable) {
    s.emitStage("router found", "failure", "Роутер " + target + " не отвечает по SSH.",
                "router_not_found");
    return;
  }
  const std::string pinned = state_.trustedFingerprint(target);
  // Checked before any login attempt, so a router whose key differs from its pin gets no password
  // offered and the user sees a specific error instead of a failed authentication.
  if (!pinned.empty() && pinned != probe->fingerprint) {
    s.emitStage("router found", "failure",
                "Host key mismatch для " + target +
                    ". Helper не продолжает установку с новым fingerprint без явного сброса "
                    "доверия.",
                "host_key_mismatch");
    return;
  }
  std::string found = "Роутер " + target + " найден. fingerprint=" + probe->fingerprint + ".";
  if (pinned.empty()) found += " Первый запуск пойдёт по TOFU и сохранит host key локально.";
  s.emitStage("router found", "success", found);

  // The probe's fingerprint goes along as the first-use key. On an unpinned target the login must
  // then meet the same key that was just shown in the event above.
  Result<loginResult> login = connectWithProfiles(target, request, probe->fingerprint);
  if (!login) {
    s.emitStage("ssh authenticated", "failure",
                "Сохранённые credential profiles не подошли. Нужен пароль администратора роутера.",
                "auth_failed");
    return;
  }
  // Owned here and released only after the run's last event.
  sshSessionPtr connection = std::move(login->connection);

  // login already tries this write itself and ignores a failure, so this is a second attempt. With
  // a non-empty probe key both write the same value, because login refuses any other.
  if (pinned.empty()) (void)state_.upsertTrustedHost(target, probe->fingerprint);  // ignored
  if (login->usedProfile) (void)state_.markProfileUsed(login->usedProfile->id);    // ignored
  // Reached only after a successful login, so a password the router rejected is not stored. A
  // failed save is only logged and the installation goes on, since the open connection does not
  // need the profile.
  if (!request.password.empty() && request.saveProfile) {
    if (auto saved = state_.saveProfile(target, "root", request.password); !saved) {
      s.emitLog("ssh authenticated",
                "Не удалось сохранить профиль в secure storage: " + saved.error().message);
    }
  }
  s.emitStage("ssh authenticated", "success",
              login->usedProfile
                  ? "SSH авторизация прошла через локальный профиль " + login->usedProfile->label +
                        "."
                  : std::string("SSH авторизация прошла через вручную введённый пароль."));

  runRemoteSteps(*this, connection.get(), s, origin);
  connection.reset();
}

}  // namespace lumora
