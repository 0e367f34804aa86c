#include "install/install.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "base/journal.h"
#include "base/json.h"
#include "base/text.h"
#include "install/sessions.h"
#include "state/storage.h"

namespace lumora {

// ---- small helpers -------------------------------------------------------------

std::string statusFromNonEmpty(std::string_view value) {
  return std::string(trimSpace(value).empty() ? stepState::failure : stepState::success);
}

std::string statusFromExpected(std::string_view value, std::string_view expected) {
  return std::string(value == expected ? stepState::success : stepState::failure);
}

std::string nonEmptyOr(std::string_view value, std::string_view fallback) {
  return std::string(trimSpace(value).empty() ? fallback : value);
}

std::string downloadCommand(std::string_view origin) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  std::string url(origin);
  url += "/install/ax3000t-bootstrap.sh";
  return "rm -f /tmp/lumora-ax3000t-bootstrap.sh && wget -O /tmp/lumora-ax3000t-bootstrap.sh " +
         shellQuote(url);
}

// ---- the status document -----------------------------------------------------------

namespace {

// Reads a string member into `out`; a null leaves `out` as it is.
Status readString(const boost::json::value& v, std::string& out) {
  if (!json::readString(v, out)) return fail("status document: a value is not a string");
  return {};
}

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

Status readHealth(const boost::json::object& health, remoteVerification& out) {
  for (const auto& [key, v] : health) {
    Status r;
    if (json::memberIs(key, "controller")) {
      r = readString(v, out.controllerState);
    } else if (json::memberIs(key, "passwall")) {
      r = readString(v, out.passwallState);
    } else if (json::memberIs(key, "dnsmasq")) {
      r = readString(v, out.dnsmasqState);
    }
    if (!r) return r;
  }
  return {};
}

Status readInventory(const boost::json::object& inventory, remoteVerification& out) {
  for (const auto& [key, v] : inventory) {
    if (json::memberIs(key, "controllerVersion")) {
      if (auto r = readString(v, out.controllerVersion); !r) return r;
    } else if (json::memberIs(key, "packageVersions")) {
      if (v.is_null()) continue;
      const auto* packages = v.if_object();
      if (packages == nullptr) return fail("status document: packageVersions is not an object");
      if (auto r = readPackages(*packages, out.packageVersions); !r) return r;
    } else if (json::memberIs(key, "serviceHealth")) {
      if (v.is_null()) continue;
      const auto* health = v.if_object();
      if (health == nullptr) return fail("status document: serviceHealth is not an object");
      if (auto r = readHealth(*health, out); !r) return r;
    }
  }
  return {};
}

}  // namespace

namespace {

constexpr std::size_t kStatusMaxDepth = 10000;

bool parsesAsJson(std::string_view text) {
  boost::json::monotonic_resource storage;
  boost::system::error_code ec;
  (void)json::parseLenient(text, kStatusMaxDepth, ec, &storage);
  return !ec;
}

// The last JSON document of the read-back's output: the whole output when it
// is one, otherwise the text from the last line that opens an object and runs
// as one document to the end. A login shell may print lines (a welcome, a
// notice) before the document; they are not part of it. Nothing when no such
// line exists.
std::optional<std::string_view> lastJsonDocument(std::string_view text) {
  if (parsesAsJson(text)) return text;
  constexpr int kMaxTries = 256;  // each try reads to the end: bounded work
  int tries = 0;
  for (std::size_t end = text.size(); end > 0 && tries < kMaxTries;) {
    const std::size_t lineStart = text.rfind('\n', end - 1);
    const std::size_t start = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    const std::size_t first = text.find_first_not_of(" \t\r", start);
    if (first != std::string_view::npos && first < end && text[first] == '{' && start > 0) {
      ++tries;
      if (parsesAsJson(text.substr(first))) return text.substr(first);
    }
    if (start == 0) break;
    end = start - 1;
  }
  return std::nullopt;
}

}  // namespace

Result<remoteVerification> decodeRemoteVerification(std::string_view output) {
  const std::string_view text = lastJsonDocument(output).value_or(output);
  // Monotonic storage: releasing a deeply nested document needs no recursion.
  boost::json::monotonic_resource storage;
  boost::system::error_code ec;
  const boost::json::value doc = json::parseLenient(text, kStatusMaxDepth, ec, &storage);
  if (ec) return fail("status document: " + ec.message());

  remoteVerification out;
  if (doc.is_null()) return out;
  const auto* top = doc.if_object();
  if (top == nullptr) return fail("status document: not an object");
  for (const auto& [key, v] : *top) {
    if (!json::memberIs(key, "inventory") || v.is_null()) continue;
    const auto* inventory = v.if_object();
    if (inventory == nullptr) return fail("status document: inventory is not an object");
    if (auto r = readInventory(*inventory, out); !r) return std::unexpected(r.error());
  }
  return out;
}

// ---- login -------------------------------------------------------------------------

Result<routerLogin> sshDialer::Dial(const std::string& target, const std::string& password,
                                    const hostKeyCheck& check, const hostKeyPin& pin) {
  sshDialOutcome outcome = dialSSH(target, password, std::chrono::seconds(6), check, pin);
  if (outcome.error) return fail(outcome.error->message);
  if (!outcome.session) return fail("ssh: the dial gave no connection");
  return routerLogin{std::make_unique<sshShell>(std::move(outcome.session)),
                     outcome.passwordChecked};
}

routerDialer& systemDialer() {
  static sshDialer dialer;
  return dialer;
}

Result<std::unique_ptr<remoteShell>> helperInstaller::logIn(const std::string& targetIP,
                                                            const std::string& password,
                                                            const std::string& firstUseKey) {
  auto dialed = loginRequiringKey(targetIP, password, firstUseKey, {});
  if (!dialed) return std::unexpected(dialed.error());
  return std::move(dialed->shell);
}

Result<routerLogin> helperInstaller::loginRequiringKey(const std::string& targetIP,
                                                       const std::string& password,
                                                       const std::string& firstUseKey,
                                                       const std::string& savedProfileId) {
  const hostKeyPin pin = state_.pinnedKey(targetIP);
  // Without a pin the dial looks for the probe's key as for a pin, so that
  // resets on the way never make another key of the router look like another
  // host.
  const hostKeyPin lookFor = pin.fingerprint.empty() ? hostKeyPin{firstUseKey, {}} : pin;
  std::string observed;
  bool mismatch = false;
  // Judged against the pins as they are when the key is shown, just before
  // the password would go: a pin forgotten meanwhile counts as forgotten.
  const hostKeyCheck check = [&](const std::string& fingerprint) -> Status {
    observed = fingerprint;
    const std::string pinned = state_.trustedFingerprint(targetIP);
    // Without a pin, the key the user was shown (the probe's) is the one that
    // may receive the password.
    if (judgeHostKey(pinned.empty() ? firstUseKey : pinned, fingerprint) ==
        hostKeyVerdict::mismatch) {
      mismatch = true;
      return fail(std::string(kHostKeyMismatchError));
    }
    if (!savedProfileId.empty() && !savedPasswordKey(savedProfileId, fingerprint))
      return fail("the saved password is not for this host key");
    return {};
  };
  auto dialed = dialer_.Dial(targetIP, password, check, lookFor);
  if (mismatch) return fail(std::string(kHostKeyMismatchError));
  if (!dialed) return std::unexpected(dialed.error());
  if (pin.fingerprint.empty() && !observed.empty()) {
    // The key type is the probe's when the key is the probe's.
    (void)state_.upsertTrustedHost(targetIP, observed);  // a failed pin write is ignored
  }
  return dialed;
}

std::optional<std::string> helperInstaller::savedPasswordKey(const std::string& profileId,
                                                             const std::string& presentedKey) {
  // Profiles are saved as "root@<address>" for the address they logged in to.
  constexpr std::string_view prefix = "root@";
  if (!profileId.starts_with(prefix)) return std::nullopt;
  // The router it was saved for is known only by the key pinned for its own
  // address, wherever it answers now (a router that moved keeps its key).
  // Without that pin (first use, or a key forgotten after a reset) no host has
  // shown it is that router: a saved password goes nowhere, a typed one may.
  std::string homeKey = state_.trustedFingerprint(profileId.substr(prefix.size()));
  if (homeKey.empty()) return std::nullopt;
  if (!presentedKey.empty() && presentedKey != homeKey) return std::nullopt;
  return homeKey;
}

Result<loginResult> helperInstaller::connectWithProfiles(const std::string& targetIP,
                                                         const installRequest& request,
                                                         const std::string& firstUseKey) {
  struct attemptWithProfile {
    authAttempt attempt;
    std::string profileId;  // the saved profile; empty for a typed password
  };
  std::vector<attemptWithProfile> attempts;
  attempts.reserve(8);
  // A saved password is read only for a profile that may go to this target.
  auto addSaved = [&](const std::string& id) {
    if (!savedPasswordKey(id, firstUseKey)) return;
    if (auto saved = state_.getProfilePassword(id)) {
      attempts.push_back({{std::move(saved->profile), std::move(saved->password), "profile"}, id});
    }
  };
  if (!request.password.empty()) {
    attempts.push_back({{std::nullopt, request.password, "manual"}, {}});
  } else if (!request.credentialProfileId.empty()) {
    addSaved(request.credentialProfileId);
  } else {
    for (const credentialProfile& profile : state_.listProfiles()) addSaved(profile.id);
  }
  for (attemptWithProfile& a : attempts) {
    auto dialed = loginRequiringKey(targetIP, a.attempt.password, firstUseKey, a.profileId);
    if (dialed) {
      return loginResult{std::move(dialed->shell), std::move(a.attempt.profile),
                         dialed->passwordChecked};
    }
    // Another key than the pinned one: no further password goes to it.
    if (dialed.error().message == kHostKeyMismatchError) return std::unexpected(dialed.error());
  }
  return fail("authentication failed");
}

commandOutput helperInstaller::runRemoteCommandStreaming(remoteShell& connection,
                                                         std::string_view stage,
                                                         installSession& session,
                                                         const std::string& command) {
  const std::string stageName(stage);
  return connection.Run(
      command, [&](std::string_view line) { session.emitLog(stageName, std::string(line)); });
}

Result<remoteVerification> helperInstaller::verifyRemoteState(remoteShell& connection,
                                                              installSession& session) {
  commandOutput output = runRemoteCommandStreaming(connection, installStage::passwallVerified,
                                                   session, std::string(kVerifyCommand));
  if (output.error) return std::unexpected(*output.error);
  return decodeRemoteVerification(output.stdoutText);
}

// ---- the install run ---------------------------------------------------------------

namespace {

std::vector<checklistItem> controllerChecklist(const remoteVerification& v) {
  return {
      {"controller-package", "lumora-controller-agent установлен",
       statusFromNonEmpty(v.controllerVersion),
       nonEmptyOr(v.controllerVersion, "версия не определена")},
      {"controller-service", "Controller service",
       statusFromExpected(v.controllerState, kServiceRunning), v.controllerState},
  };
}

std::vector<checklistItem> passwallChecklist(const remoteVerification& v) {
  std::string version;
  for (const auto& [name, value] : v.packageVersions) {
    if (name == "luci-app-passwall2") version = value;
  }
  return {
      {"passwall-package", "luci-app-passwall2 установлен", statusFromNonEmpty(version),
       nonEmptyOr(version, "пакет не найден")},
      {"passwall-service", "PassWall2 service",
       statusFromExpected(v.passwallState, kServiceRunning), v.passwallState},
      {"pending-review", "Новый роутер будет ждать review в панели",
       std::string(stepState::success),
       "Open global enrollment оставляет новый роутер в pending/import-review lane до операторской "
       "проверки."},
  };
}

std::string hostKeyMismatchMessage(const std::string& target) {
  return "Host key mismatch для " + target +
         ". Helper не продолжает установку с новым fingerprint без явного сброса доверия.";
}

// Each stage's outcome in the journal, beside the event the page gets.
void logStage(installSession& session, std::string_view stage, std::string_view state,
              std::string_view code) {
  std::string message = "install " + session.id() + " on " + session.targetIP() + ": " +
                        std::string(stage) + " " + std::string(state);
  if (!code.empty()) message += " (" + std::string(code) + ")";
  journal::send(state == stepState::failure ? journal::priority::warning : journal::priority::info,
                message,
                {{"SESSION_ID", session.id()},
                 {"TARGET", session.targetIP()},
                 {"STAGE", stage},
                 {"STATE", state},
                 {"CODE", code}});
}

void succeeded(installSession& session, std::string_view stage, const std::string& message,
               std::vector<checklistItem> checklist = {}) {
  logStage(session, stage, stepState::success, {});
  session.emitStage(std::string(stage), std::string(stepState::success), message, {},
                    std::move(checklist));
}

void failed(installSession& session, std::string_view stage, const std::string& message,
            std::string_view code, std::vector<checklistItem> checklist = {}) {
  logStage(session, stage, stepState::failure, code);
  session.emitStage(std::string(stage), std::string(stepState::failure), message, std::string(code),
                    std::move(checklist));
}

}  // namespace

// The steps after the login, from the download to the last event.
void helperInstaller::runRemoteSteps(remoteShell& connection, installSession& session,
                                     const std::string& origin) {
  using namespace installStage;
  if (runRemoteCommandStreaming(connection, bootstrapDownloaded, session, downloadCommand(origin))
          .error) {
    failed(session, bootstrapDownloaded, "Не удалось скачать публичный bootstrap-скрипт на роутер.",
           failureCode::bootstrapFailed);
    return;
  }
  succeeded(session, bootstrapDownloaded, "Bootstrap-скрипт скачан на роутер.");

  if (runRemoteCommandStreaming(connection, packagesInstalled, session,
                                std::string(kBootstrapCommand))
          .error) {
    failed(session, packagesInstalled,
           "Bootstrap завершился с ошибкой. Подробности смотрите в журнале ниже.",
           failureCode::bootstrapFailed);
    return;
  }
  succeeded(session, packagesInstalled, "Bootstrap-команда завершилась без shell-ошибки.");

  const Result<remoteVerification> verified = verifyRemoteState(connection, session);
  if (!verified) {
    failed(session, controllerRunning, "Не удалось получить post-install статус с роутера.",
           failureCode::verificationFailed);
    return;
  }
  if (verified->controllerState != kServiceRunning) {
    failed(session, controllerRunning,
           "Bootstrap дошёл до проверки, но controller service не в running.",
           failureCode::verificationFailed, controllerChecklist(*verified));
    return;
  }
  succeeded(session, controllerRunning, "Controller service работает.",
            controllerChecklist(*verified));
  if (verified->passwallState != kServiceRunning) {
    failed(session, passwallVerified,
           "Controller поднялся, но PassWall2 не подтвердился как running.",
           failureCode::verificationFailed, passwallChecklist(*verified));
    return;
  }
  succeeded(session, passwallVerified, "PassWall2 подтверждён как running.",
            passwallChecklist(*verified));
  succeeded(session, completed,
            "Установка завершена. Роутер должен появиться в панели и ждать review.");
}

// After a login: the pin of a first use, the profile's last use, the profile
// of a typed password to save. The run goes on when the state cannot be
// written, but says so: the next install would otherwise trust on first use
// again without a word.
void helperInstaller::keepLoginState(installSession& s, const std::string& target,
                                     const installRequest& request, const loginResult& login,
                                     const probeResult& probe, bool firstUse) {
  using namespace installStage;
  auto logUnsaved = [&](const char* what, const Error& error) {
    s.emitLog(std::string(sshAuthenticated), what + error.message);
    journal::send(journal::priority::error,
                  "install " + s.id() + " on " + target + ": state not saved: " + error.message,
                  {{"SESSION_ID", s.id()}, {"TARGET", target}, {"STAGE", sshAuthenticated}});
  };
  if (firstUse) {
    if (auto pin = state_.upsertTrustedHost(target, probe.fingerprint, probe.keyType); !pin)
      logUnsaved("Не удалось сохранить host key локально: ", pin.error());
  }
  if (login.usedProfile) {
    if (auto marked = state_.markProfileUsed(login.usedProfile->id); !marked)
      logUnsaved("Не удалось сохранить время использования профиля: ", marked.error());
  }
  if (!login.passwordChecked) {
    // The router let the helper in without a password: the one typed was
    // never checked, so it is not kept.
    s.emitLog(std::string(sshAuthenticated), std::string(kNoPasswordAskedLog));
    return;
  }
  if (!request.password.empty() && request.saveProfile) {
    if (auto saved = state_.saveProfile(target, "root", request.password); !saved)
      logUnsaved("Не удалось сохранить профиль в secure storage: ", saved.error());
  }
}

void helperInstaller::RunInstall(std::shared_ptr<installSession> session, std::string origin,
                                 installRequest request) {
  using namespace installStage;
  installSession& s = *session;
  const std::string& target = request.targetIp;
  succeeded(s, helperDetected, "Локальный helper принял install-команду.");

  const Result<probeResult> probe = fingerprinter_.ProbeFingerprint(target);
  if (!probe || !probe->reachable) {
    failed(s, routerFound, "Роутер " + target + " не отвечает по SSH.",
           failureCode::routerNotFound);
    return;
  }
  const std::string pinned = state_.trustedFingerprint(target);
  const hostKeyVerdict verdict = judgeHostKey(pinned, probe->fingerprint);
  if (verdict == hostKeyVerdict::mismatch) {
    failed(s, routerFound, hostKeyMismatchMessage(target), failureCode::hostKeyMismatch);
    return;
  }
  std::string found = "Роутер " + target + " найден. fingerprint=" + probe->fingerprint + ".";
  if (verdict == hostKeyVerdict::fresh)
    found += " Первый запуск пойдёт по TOFU и сохранит host key локально.";
  succeeded(s, routerFound, found);

  Result<loginResult> login = connectWithProfiles(target, request, probe->fingerprint);
  if (!login && login.error().message == kHostKeyMismatchError) {
    failed(s, sshAuthenticated, hostKeyMismatchMessage(target), failureCode::hostKeyMismatch);
    return;
  }
  if (!login) {
    failed(s, sshAuthenticated,
           "Сохранённые credential profiles не подошли. Нужен пароль администратора роутера.",
           failureCode::authFailed);
    return;
  }
  // Owned here and released only after the run's last event.
  std::unique_ptr<remoteShell> connection = std::move(login->connection);

  keepLoginState(s, target, request, *login, *probe, verdict == hostKeyVerdict::fresh);
  succeeded(
      s, sshAuthenticated,
      login->usedProfile
          ? "SSH авторизация прошла через локальный профиль " + login->usedProfile->label + "."
          : std::string("SSH авторизация прошла через вручную введённый пароль."));

  runRemoteSteps(*connection, s, origin);
  connection.reset();
}

namespace {

// Whether `events` end the run: "completed", or a stage that failed.
bool hasFinalEvent(const std::vector<installEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->state == stepState::failure || it->stage == installStage::completed) return true;
  }
  return false;
}

// The stage the run had reached: that of its last stage event.
std::string reachedStage(const std::vector<installEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->state == stepState::success) return it->stage;
  }
  return std::string(installStage::helperDetected);
}

}  // namespace

namespace {

// The run's start and its end, with the last event's stage, state and code
// and how long it took.
class runLog {
 public:
  runLog(installSession& session, const std::string& origin)
      : session_(session), started_(std::chrono::steady_clock::now()) {
    try {
      journal::send(
          journal::priority::info,
          "install " + session.id() + " on " + session.targetIP() + " started for " + origin,
          {{"SESSION_ID", session.id()}, {"TARGET", session.targetIP()}, {"ORIGIN", origin}});
    } catch (...) {
      // Logging never ends a run's thread.
    }
  }
  ~runLog() {
    try {
      const std::vector<installEvent> events = session_.snapshot();
      const installEvent last = events.empty() ? installEvent{} : events.back();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started_)
                          .count();
      const bool completed = last.stage == installStage::completed;
      journal::send(completed ? journal::priority::info : journal::priority::warning,
                    "install " + session_.id() + " on " + session_.targetIP() + " ended: " +
                        (completed ? std::string("completed") : last.stage + " " + last.code) +
                        " after " + std::to_string(ms) + " ms",
                    {{"SESSION_ID", session_.id()},
                     {"TARGET", session_.targetIP()},
                     {"STAGE", last.stage},
                     {"STATE", last.state},
                     {"CODE", last.code},
                     {"DURATION_MS", std::to_string(ms)}});
    } catch (...) {
      // Logging never ends a run's thread.
    }
  }
  runLog(const runLog&) = delete;
  runLog& operator=(const runLog&) = delete;

 private:
  installSession& session_;
  const std::chrono::steady_clock::time_point started_;
};

}  // namespace

void runToTheEnd(remoteInstaller& installer, const std::shared_ptr<installSession>& session,
                 std::string origin, installRequest request) {
  const runLog log(*session, origin);
  std::string why;
  try {
    installer.RunInstall(session, std::move(origin), std::move(request));
    return;  // every way out of a run that returns has emitted its last event
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown error";
  }
  try {
    const std::vector<installEvent> events = session->snapshot();
    if (hasFinalEvent(events)) return;
    failed(*session, reachedStage(events),
           "Установка прервалась: helper не смог продолжить (" + why + ").",
           failureCode::runInterrupted);
  } catch (...) {
    // Out of memory even for the last event: nothing more can be said.
  }
}

}  // namespace lumora
