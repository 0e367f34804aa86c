/*
 * Checks the install helpers on literal inputs, then plays whole install runs through a
 * helperInstaller wired to a scripted probe, a scripted router and a stand-alone secret store. The
 * fixture's run() creates a session, calls RunInstall on the calling thread and flattens the
 * session's snapshot into eventSummary values, so a test writes a run down as a list and compares
 * it with ==. The state store outlasts a single run, which lets a second run see the pins and
 * profiles the first one left. What a run did to the router is read from router_.attempts (logins)
 * and router_.ran (commands), and both keep growing until a test clears them. A test that needs
 * other secrets calls useSecrets() before its runs, because that swaps the store and the installer
 * together.
 */
#include "install/install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "install/sessions.h"
#include "state/keyring.h"
#include "state/storage.h"
#include "testing/fakes.h"
#include "testing/private_mounts.h"
#include "testing/scratch_files.h"

namespace lumora {
namespace {

TEST(DownloadCommand, StripsTrailingSlashesAndQuotesTheURL) {
  // The old copy is removed first, so a leftover script cannot pass for the fresh one; -f keeps an
  // absent file from stopping the && chain.
  EXPECT_EQ(downloadCommand("http://192.168.1.2:3000"),
            "rm -f /tmp/lumora-ax3000t-bootstrap.sh && wget -O /tmp/lumora-ax3000t-bootstrap.sh "
            "'http://192.168.1.2:3000/install/ax3000t-bootstrap.sh'");
  // All three slashes have to go: with one left over, the address would read
  // panel.example//install/....
  EXPECT_EQ(downloadCommand("http://panel.example///"), downloadCommand("http://panel.example"));
  EXPECT_EQ(downloadCommand("http://a'b"),
            "rm -f /tmp/lumora-ax3000t-bootstrap.sh && wget -O /tmp/lumora-ax3000t-bootstrap.sh "
            "'http://a'\"'\"'b/install/ax3000t-bootstrap.sh'");
}

// White space counts when judging a value but is not removed from it: " 1.2.3\t" is a success and
// is shown with its blank and tab, while a value made up of white space is a failure and gives way
// to the fallback.
TEST(StatusHelpers, NonEmptyTrimsWhiteSpaceButKeepsTheValue) {
  struct row {
    std::string value, status, shown;
  };
  // The Unicode rows need trimming by character. U+00A0 is two bytes in UTF-8 and U+2003 and
  // U+3000 are three each, so a byte-wise isspace test would take them for content.
  const row rows[] = {
      {"1.2.3", "success", "1.2.3"},
      {" 1.2.3\t", "success", " 1.2.3\t"},
      {"", "failure", "fallback"},
      {" \t\r\n\v\f", "failure", "fallback"},
      {"\u00a0\u2003\u3000", "failure", "fallback"},  // Unicode spaces
      {"\u200b", "success", "\u200b"},                // a zero-width space is not white space
  };
  for (const row& r : rows) {
    EXPECT_EQ(statusFromNonEmpty(r.value), r.status) << r.value;
    EXPECT_EQ(nonEmptyOr(r.value, "fallback"), r.shown) << r.value;
  }
}

TEST(StatusHelpers, ExpectedComparesBytes) {
  EXPECT_EQ(statusFromExpected("running", "running"), "success");
  // No trimming and no case folding here, unlike the non-empty check: a trailing newline alone
  // turns "running" into a failure.
  for (const char* other : {"Running", " running", "running\n", "", "stopped"}) {
    EXPECT_EQ(statusFromExpected(other, "running"), "failure") << other;
  }
}

// ---- the status document ---------------------------------------------------------

using packages = std::vector<std::pair<std::string, std::string>>;

// One input and its expected result. The braces of want fill, in order, the controller version,
// the package versions and the states of controller, passwall and dnsmasq; {} means that all of
// them are empty.
struct decodeCase {
  const char* name;
  std::string text;
  remoteVerification want;
};

// Compares field by field. A field added to remoteVerification has to be added here too, or a
// wrong value in it would go unnoticed by the decoding test.
bool sameVerification(const remoteVerification& a, const remoteVerification& b) {
  return a.controllerVersion == b.controllerVersion && a.packageVersions == b.packageVersions &&
         a.controllerState == b.controllerState && a.passwallState == b.passwallState &&
         a.dnsmasqState == b.dnsmasqState;
}

// The decoder looks for the last JSON document in the text, matches keys without case and treats
// null as "not given". A null package version is the exception that leaves a trace: the package
// stays in the list with an empty version.
TEST(RemoteVerification, ReadsTheDocumentByItsRules) {
  // The banner case holds "{ firmware 1.2 }", which opens with a brace but is not JSON, so cutting
  // at the first brace would fail. In the Kelvin sign case the literal is split after \xAA because
  // the next letter, a, is a hex digit and would be read as part of the escape; \xBF is followed
  // by i and needs no split.
  const decodeCase cases[] = {
      {"full document",
       R"({"inventory":{"controllerVersion":"1.4.0","packageVersions":{"luci-app-passwall2":"4.2","dnsmasq":"2.90"},
           "serviceHealth":{"controller":"running","passwall":"running","dnsmasq":"stopped"}},"other":[1,2]})",
       {"1.4.0",
        {{"luci-app-passwall2", "4.2"}, {"dnsmasq", "2.90"}},
        "running",
        "running",
        "stopped"}},
      {"white space around the value",
       " \n\t{\"inventory\":{\"controllerVersion\":\"1\"}}\r\n ",
       {"1", {}, "", "", ""}},
      {"null document", "null", {}},
      {"empty object", "{}", {}},
      {"nulls leave fields empty",
       R"({"inventory":{"controllerVersion":null,"packageVersions":null,"serviceHealth":null}})",
       {}},
      {"null package version is an empty entry",
       R"({"inventory":{"packageVersions":{"p":null}}})",
       {"", {{"p", ""}}, "", "", ""}},
      {"keys match without letter case",
       R"({"INVENTORY":{"ControllerVersion":"2","SERVICEHEALTH":{"Controller":"running","PassWall":"x"}}})",
       {"2", {}, "running", "x", ""}},
      {"Kelvin sign and long s fold to k and s",
       "{\"inventory\":{\"pac\xE2\x84\xAA"
       "ageVer\xC5\xBFions\":{\"a\":\"1\"}}}",
       {"", {{"a", "1"}}, "", "", ""}},
      {"package names stay as written",
       R"({"inventory":{"packageVersions":{"LuCI-App-PassWall2":"1"}}})",
       {"", {{"LuCI-App-PassWall2", "1"}}, "", "", ""}},
      {"the later of two matching keys wins",
       R"({"inventory":{"serviceHealth":{"controller":"stopped","CONTROLLER":"running"}}})",
       {"", {}, "running", "", ""}},
      {"a later null keeps the earlier value",
       R"({"inventory":{"serviceHealth":{"controller":"running","Controller":null}}})",
       {"", {}, "running", "", ""}},
      {"invalid UTF-8 inside a string reads as U+FFFD",
       "{\"inventory\":{\"controllerVersion\":\"1\xff\"}}",
       {"1\xEF\xBF\xBD", {}, "", "", ""}},
      {"a lone surrogate escape reads as U+FFFD",
       R"({"inventory":{"controllerVersion":"\ud800x\udc00"}})",
       {"\xEF\xBF\xBDx\xEF\xBF\xBD", {}, "", "", ""}},
      {"a login shell's lines before a pretty-printed document",
       "Welcome to the router\n{ firmware 1.2 }\n\n{\n  \"inventory\": {\n    "
       "\"controllerVersion\": \"3\",\n    \"serviceHealth\": {\"controller\": \"running\"}\n  "
       "}\n}\n",
       {"3", {}, "running", "", ""}},
      {"the last of two documents",
       "{\"inventory\":{\"controllerVersion\":\"old\"}}\n"
       "{\"inventory\":{\"controllerVersion\":\"new\"}}",
       {"new", {}, "", "", ""}},
      {"a surrogate pair stays one character",
       R"({"inventory":{"controllerVersion":"\ud83d\ude00"}})",
       {"\xF0\x9F\x98\x80", {}, "", "", ""}},
  };
  for (const decodeCase& c : cases) {
    const auto got = decodeRemoteVerification(c.text);
    // ASSERT rather than EXPECT, because *got below may be read only when decoding gave a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_TRUE(sameVerification(*got, c.want)) << c.name;
  }
}

// One wrong type anywhere refuses the whole document instead of leaving that field empty, so a
// malformed answer cannot pass as a router with a stopped service.
TEST(RemoteVerification, RefusesOutputWithoutAFinalDocumentOfTheRightTypes) {
  // Position matters as much as syntax. Two documents on separate lines are accepted above with
  // the last one winning, but "{} {}" on one line is refused, and so is a good document followed
  // by "logout". The last case shows that a key matched by folding still has its type checked:
  // DNSMASQ holds an object where text is needed.
  const std::pair<const char*, std::string> cases[] = {
      {"empty output", ""},
      {"only white space", " \n"},
      {"two documents", "{} {}"},
      {"text after the document", "{}\nok"},
      {"a shell's line after the document", "{}\nlogout"},
      {"only a shell's lines", "Welcome\n{ not json }\n"},
      {"cut short", R"({"inventory":{"controllerVersion":"1")"},
      {"array", "[]"},
      {"string", "\"running\""},
      {"number", "1"},
      {"inventory of the wrong type", R"({"inventory":"x"})"},
      {"version as a number", R"({"inventory":{"controllerVersion":1}})"},
      {"packages as a list", R"({"inventory":{"packageVersions":["a"]}})"},
      {"package version as a number", R"({"inventory":{"packageVersions":{"a":1}}})"},
      {"service health as text", R"({"inventory":{"serviceHealth":"running"}})"},
      {"service state as a boolean", R"({"inventory":{"serviceHealth":{"passwall":true}}})"},
      {"wrong type under a case-folded key", R"({"Inventory":{"ServiceHealth":{"DNSMASQ":{}}}})"},
  };
  for (const auto& [name, text] : cases) {
    // The name is the only clue to the failing row, since the loop does not stop at a failure.
    EXPECT_FALSE(decodeRemoteVerification(text).has_value()) << name;
  }
}

// ---- install runs ---------------------------------------------------------------------
//
// The whole run against a scripted router behind the dial and shell seams; the
// lab drives the same run against a real SSH server.

// A checklist row as "id status details".
std::string row(const checklistItem& item) {
  // The separators stay even when details is empty, so a service with no reported state reads
  // "passwall-service failure " with a blank at the end. Expected rows must carry that blank.
  return item.id + " " + item.status + " " + item.details;
}

// The parts of an installEvent that the tests compare. The constructor's defaults let an event
// without log text or checklist be written with four strings.
struct eventSummary {
  eventSummary(std::string stage_, std::string state_, std::string message_, std::string code_,
               std::string chunk_ = {}, std::vector<std::string> checklist_ = {})
      : stage(std::move(stage_)),
        state(std::move(state_)),
        message(std::move(message_)),
        code(std::move(code_)),
        chunk(std::move(chunk_)),
        checklist(std::move(checklist_)) {}
  std::string stage, state, message, code;
  std::string chunk;                   // log events only
  std::vector<std::string> checklist;  // rows as row() gives them
  // Compares all six members, so an unexpected code, chunk or checklist row fails a test even when
  // stage and message are right.
  bool operator==(const eventSummary&) const = default;
};

// gtest finds this through the argument's namespace and uses it to print both lists when a
// comparison fails. Chunk and rows are printed only when present, which keeps plain events short.
std::ostream& operator<<(std::ostream& os, const eventSummary& e) {
  os << "{" << e.stage << " | " << e.state << " | " << e.message << " | " << e.code;
  if (!e.chunk.empty()) os << " | chunk " << e.chunk;
  for (const auto& r : e.checklist) os << " | " << r;
  return os << "}";
}

constexpr const char* kTarget = "192.168.1.1";
// Both the probe and the router's host key report this by default, so a test creates a mismatch by
// changing one of the two.
constexpr const char* kKey = "SHA256:probe";
constexpr const char* kPassword = "typed-secret";
// The trailing slash is deliberate input: the complete run expects the download command built from
// the origin without it.
constexpr const char* kOrigin = "http://192.168.1.2:3000/";

// Event texts are compared in full, so rewording a message in the installer means changing the
// matching constant here.
const eventSummary kAccepted{"helper detected", "success",
                             "Локальный helper принял install-команду.", ""};
// The same event stands for three situations: nothing to log in with, a password the router
// refused, and a saved password held back because no pinned key vouches for the host.
const eventSummary kAuthFailed{
    "ssh authenticated", "failure",
    "Сохранённые credential profiles не подошли. Нужен пароль администратора роутера.",
    "auth_failed"};
// Has the same message and code as a mismatch found by the probe. Only the stage tells them apart:
// "router found" there, "ssh authenticated" here, once the dial has been made.
const eventSummary kMismatchAtLogin{
    "ssh authenticated", "failure",
    std::string("Host key mismatch для ") + kTarget +
        ". Helper не продолжает установку с новым fingerprint без явного сброса доверия.",
    "host_key_mismatch"};
// Also expected when the router let the helper in without asking for the password; the log line
// before it tells that case apart.
const eventSummary kTypedLogin{"ssh authenticated", "success",
                               "SSH авторизация прошла через вручную введённый пароль.", ""};
const eventSummary kDownloaded{"bootstrap downloaded", "success",
                               "Bootstrap-скрипт скачан на роутер.", ""};
const eventSummary kInstalled{"packages installed", "success",
                              "Bootstrap-команда завершилась без shell-ошибки.", ""};

// firstUse means that no fingerprint is pinned for the target when the run starts. After a
// successful login the same target gives the shorter message.
eventSummary foundEvent(bool firstUse, const std::string& target = kTarget) {
  std::string message = "Роутер " + target + " найден. fingerprint=" + kKey + ".";
  if (firstUse) message += " Первый запуск пойдёт по TOFU и сохранит host key локально.";
  return {"router found", "success", message, ""};
}

// Output lines travel as "running" events: the text sits in the chunk, while the message merely
// names the stage.
eventSummary logLine(const std::string& stage, const std::string& chunk) {
  return {stage, "running", "Лог " + stage, "", chunk};
}

// The status document as the render script writes it, one member a line.
std::string statusDocument(const std::string& controller, const std::string& passwall) {
  // The line breaks are part of the test data, since each output line becomes a log event of its
  // own. dnsmasq is left out, and runs complete without it. An empty passwall argument gives a
  // present but empty state.
  return "{\n"
         "  \"inventory\": {\n"
         "    \"controllerVersion\": \"1.4.0\",\n"
         "    \"packageVersions\": {\"luci-app-passwall2\": \"25.1\"},\n"
         "    \"serviceHealth\": {\"controller\": \"" +
         controller + "\", \"passwall\": \"" + passwall +
         "\"}\n"
         "  }\n"
         "}\n";
}

// Gives the log events a run emits while reading the status back. They are filed under "passwall
// verified" even when the run then fails at "controller running", because the output is logged
// before it is judged.
std::vector<eventSummary> documentLines(const std::string& document) {
  std::vector<eventSummary> out;
  lineSplitter lines([&](std::string_view line) {
    // The line arrives as a view, so its text is copied into the event before the callback
    // returns.
    out.push_back(logLine("passwall verified", std::string(line)));
  });
  lines.feed(document);
  lines.finish();
  return out;
}

// Package rows succeed when the version is not empty, service rows when the state is exactly
// "running"; the details column shows the value that was judged.
const std::vector<std::string> kControllerRows = {"controller-package success 1.4.0",
                                                  "controller-service success running"};
// Order matters: the case with PassWall2 not running reuses rows 0 and 2 and replaces row 1. The
// pending-review row stays a success in that case too.
const std::vector<std::string> kPasswallRows = {
    "passwall-package success 25.1", "passwall-service success running",
    "pending-review success Open global enrollment оставляет новый роутер в pending/import-review "
    "lane до "
    "операторской проверки."};

// Appends the parts in argument order. Every part must be a range of events, which is why single
// events are wrapped in a vector at the call.
template <typename... Parts>
std::vector<eventSummary> joined(const Parts&... parts) {
  std::vector<eventSummary> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

class InstallRunTest : public ::testing::Test {
 protected:
  // Scripts a router on which a run with kPassword completes. It is also called by hand to start
  // over between cases; it puts back the keys, passwords and three command scripts but does not
  // clear router_.attempts or router_.ran.
  void SetUp() override {
    useSecrets(std::make_shared<fakes::memorySecrets>());
    // The flag says whether the target answered; a result with false is treated as a router that
    // was not found.
    fingerprinter_.answers[kTarget] = probeResult{kKey, true, {}};
    router_.hostKey = kKey;
    router_.passwords = {kPassword};
    // Scripts are looked up by the full command text. kOrigin with its slash gives the same text
    // as without, so this entry matches what the run sends.
    router_.commands[downloadCommand(kOrigin)] = {"Connecting to 192.168.1.2:3000\nsaved\n",
                                                  std::nullopt};
    // Mixed line ends on purpose: CR LF after the first line and nothing after the last. The
    // expected log is "installing" and "done", so the carriage return must be dropped and the
    // unfinished last line still delivered.
    router_.commands[std::string(kBootstrapCommand)] = {"installing\r\ndone", std::nullopt};
    router_.commands[std::string(kVerifyCommand)] = {statusDocument("running", "running"),
                                                     std::nullopt};
  }

  // Starts from empty state: the counter gives every call its own subdirectory, "1" for the call
  // in SetUp and "2" for a test's own. Pins and profiles made before the call are gone from state_
  // afterwards.
  void useSecrets(std::shared_ptr<secretStore> secrets) {
    auto store =
        newHelperStateStore((dir_.path() / std::to_string(++stores_)).string(), std::move(secrets));
    ASSERT_TRUE(store.has_value()) << store.error().message;
    state_ = std::move(*store);
    // The installer works on the store it was given by reference, so it has to be rebuilt whenever
    // state_ is replaced.
    installer_ = std::make_unique<helperInstaller>(*state_, fingerprinter_, router_);
  }

  // A request reads: target, profile id, typed password, whether to save the profile. The return
  // value holds the whole run from its first event.
  std::vector<eventSummary> run(installRequest request) {
    auto session = sessions_.create("token", request.targetIp);
    // Called directly and not through runToTheEnd, so an exception from a run would surface in the
    // test instead of becoming an event.
    installer_->RunInstall(session, kOrigin, request);
    EXPECT_EQ(router_.openShells, 0) << "the connection outlived the run";
    std::vector<eventSummary> out;
    // RunInstall has returned by now, so the snapshot is the complete list.
    for (const installEvent& e : session->snapshot()) {
      std::vector<std::string> rows;
      for (const checklistItem& item : e.checklistDelta) rows.push_back(row(item));
      out.push_back({e.stage, e.state, e.message, e.code, e.copyableLogChunk, rows});
    }
    return out;
  }

  // Gives the file as it is on disk, to compare or search. A file that cannot be opened reads as
  // an empty string.
  std::string stateFileText() {
    std::ifstream in(state_->statePath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The events of a run that logs in with the typed password, up to the end
  // of the bootstrap.
  std::vector<eventSummary> throughBootstrap() {
    // Tests rely on these positions: 0 accepted, 1 found, 2 login, 3 and 4 download log, 5
    // downloaded, 6 and 7 bootstrap log, 8 installed. A new event in the middle shifts the indexes
    // and the slices they take.
    return {kAccepted,
            foundEvent(true),
            kTypedLogin,
            logLine("bootstrap downloaded", "Connecting to 192.168.1.2:3000"),
            logLine("bootstrap downloaded", "saved"),
            kDownloaded,
            logLine("packages installed", "installing"),
            logLine("packages installed", "done"),
            kInstalled};
  }

  // Declared first and so destroyed last, after the store that keeps its file below it.
  testing::tempDir dir_{"install-test"};
  int stores_ = 0;
  std::unique_ptr<helperStateStore> state_;
  fakes::scriptedFingerprinter fingerprinter_;
  fakes::scriptedRouter router_;
  installSessionStore sessions_;
  // Declared after the store, probe and router it refers to, so it is destroyed before them.
  std::unique_ptr<helperInstaller> installer_;
};

// Two runs on one store: the first logs in with a typed password and saves it, the second gets
// nothing but the target and has to log in from what was saved.
TEST_F(InstallRunTest, ACompleteRunLogsEveryLineAndEndsWithTheChecklistsAndCompleted) {
  const std::string document = statusDocument("running", "running");
  const std::vector<eventSummary> verified = {
      {"controller running", "success", "Controller service работает.", "", "", kControllerRows},
      {"passwall verified", "success", "PassWall2 подтверждён как running.", "", "", kPasswallRows},
      {"completed", "success",
       "Установка завершена. Роутер должен появиться в панели и ждать review.", ""},
  };
  EXPECT_EQ(run({kTarget, "", kPassword, true}),
            joined(throughBootstrap(), documentLines(document), verified));

  // The three commands, in order, the download built on the origin without its slash.
  EXPECT_EQ(router_.ran, (std::vector<std::string>{downloadCommand("http://192.168.1.2:3000"),
                                                   std::string(kBootstrapCommand),
                                                   std::string(kVerifyCommand)}));
  ASSERT_EQ(router_.attempts.size(), 1u);
  EXPECT_EQ(router_.attempts[0].target, kTarget);
  EXPECT_EQ(state_->trustedFingerprint(kTarget), kKey) << "the probe's key is pinned";
  // Profiles are keyed as user@target. The request names no user, so the login and the saved
  // profile are root's.
  auto saved = state_->getProfilePassword("root@" + std::string(kTarget));
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(saved->password, kPassword);

  // Again, now through the saved profile: the pin holds, the profile is marked used.
  router_.ran.clear();
  // Taken before the second run, which is expected to move the time on.
  const auto usedBefore = saved->profile.lastUsedAt;
  // The second run differs from the first in two events: the pin now exists, and the login names
  // the profile instead of the typed password.
  std::vector<eventSummary> expected =
      joined(throughBootstrap(), documentLines(document), verified);
  expected[1] = foundEvent(false);
  expected[2] = {
      "ssh authenticated", "success",
      "SSH авторизация прошла через локальный профиль root@" + std::string(kTarget) + ".", ""};
  EXPECT_EQ(run({kTarget, "", "", false}), expected);
  // The first run's attempt is still in the list, so the latest one is read.
  EXPECT_EQ(router_.attempts.back().password, kPassword);
  ASSERT_EQ(state_->listProfiles().size(), 1u);
  // Not earlier, rather than strictly later: two runs may fall within the same tick of the clock.
  EXPECT_GE(state_->listProfiles()[0].lastUsedAt, usedBefore);
  EXPECT_EQ(router_.ran.size(), 3u);
}

// One row for each point where a run can stop after login. Each checks the full event list and the
// number of commands sent, so a run that reports a failure and carries on is caught as well.
TEST_F(InstallRunTest, EachFailingStepEndsTheRunWithItsEventAndCode) {
  const std::string download = downloadCommand(kOrigin);
  const std::string bootstrap(kBootstrapCommand);
  const std::string verify(kVerifyCommand);
  // The text of this error appears in no expected event; a failing command is reported by the
  // stage's own message and by the output it had already printed.
  const Error exited{"remote command exited with status 1"};
  const std::string stopped = statusDocument("stopped", "running");
  // An empty state, unlike "stopped", checks that a service the router says nothing about counts
  // as not running.
  const std::string noPasswall = statusDocument("running", "");
  struct failCase {
    const char* name;
    std::string command;
    fakes::scriptedRouter::commandScript script;
    std::vector<eventSummary> tail;  // the events after the bootstrap (or in place of its end)
    size_t commandsRun;
  };
  const std::vector<eventSummary> head = throughBootstrap();
  // Events 0 to 2: accepted, found and logged in. The failing download puts its own log and
  // failure after them.
  const std::vector<eventSummary> beforeDownloadEnd(head.begin(), head.begin() + 3);
  // Events 0 to 5, up to the finished download.
  const std::vector<eventSummary> beforeBootstrapEnd(head.begin(), head.begin() + 6);
  // A lost connection and an unreadable answer end in the same event, since neither gives a status
  // to judge. In both, the failure is filed under "controller running", the first check that needs
  // the document.
  const failCase cases[] = {
      {"download fails",
       download,
       {"wget: server returned error: HTTP/1.1 404\n", exited},
       joined(
           beforeDownloadEnd,
           std::vector<eventSummary>{
               logLine("bootstrap downloaded", "wget: server returned error: HTTP/1.1 404"),
               {"bootstrap downloaded", "failure",
                "Не удалось скачать публичный bootstrap-скрипт на роутер.", "bootstrap_failed"}}),
       1},
      {"bootstrap fails",
       bootstrap,
       {"opkg: no space left\n", exited},
       joined(beforeBootstrapEnd,
              std::vector<eventSummary>{
                  logLine("packages installed", "opkg: no space left"),
                  {"packages installed", "failure",
                   "Bootstrap завершился с ошибкой. Подробности смотрите в журнале ниже.",
                   "bootstrap_failed"}}),
       2},
      {"status read-back fails",
       verify,
       {"", Error{"ssh: connection lost while the command ran"}},
       joined(head, std::vector<eventSummary>{{"controller running", "failure",
                                               "Не удалось получить post-install статус с роутера.",
                                               "verification_failed"}}),
       3},
      {"status document unreadable",
       verify,
       {"not json\n", std::nullopt},
       joined(head, std::vector<eventSummary>{logLine("passwall verified", "not json"),
                                              {"controller running", "failure",
                                               "Не удалось получить post-install статус с роутера.",
                                               "verification_failed"}}),
       3},
      {"controller not running",
       verify,
       {stopped, std::nullopt},
       joined(head, documentLines(stopped),
              std::vector<eventSummary>{
                  {"controller running",
                   "failure",
                   "Bootstrap дошёл до проверки, но controller service не в running.",
                   "verification_failed",
                   "",
                   {"controller-package success 1.4.0", "controller-service failure stopped"}}}),
       3},
      {"passwall not running",
       verify,
       {noPasswall, std::nullopt},
       joined(head, documentLines(noPasswall),
              std::vector<eventSummary>{
                  {"controller running", "success", "Controller service работает.", "", "",
                   kControllerRows},
                  {"passwall verified",
                   "failure",
                   "Controller поднялся, но PassWall2 не подтвердился как running.",
                   "verification_failed",
                   "",
                   {kPasswallRows[0], "passwall-service failure ", kPasswallRows[2]}}}),
       3},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives every case a new store, so no pin from the case before removes the first-use sentence,
    // and puts back the script that case replaced.
    SetUp();
    router_.commands[c.command] = c.script;
    // SetUp leaves the list of commands alone, and the count below is for this run only.
    router_.ran.clear();
    // The comparison covers the whole run, so each expected list begins at the accepted event.
    EXPECT_EQ(run({kTarget, "", kPassword, false}), c.tail);
    EXPECT_EQ(router_.ran.size(), c.commandsRun) << "no command after the failing one";
  }
}

// Saving is tried after the login has succeeded but before its success event, so the refusal takes
// index 2 and the login moves to index 3.
TEST_F(InstallRunTest, AProfileThatCannotBeSavedIsLoggedAndTheRunGoesOn) {
  useSecrets(std::make_shared<fakes::refusingSecrets>());
  auto events = run({kTarget, "", kPassword, true});
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2], logLine("ssh authenticated",
                               "Не удалось сохранить профиль в secure storage: no keyring here"));
  EXPECT_EQ(events[3], kTypedLogin);
  EXPECT_EQ(events.back().stage, "completed");
  // A profile whose password could not be stored is not listed either, or later runs would try a
  // profile with nothing to offer.
  EXPECT_TRUE(state_->listProfiles().empty());
}

// A state file that cannot be replaced (a directory in its place fails the
// write for root too): the pin and the profile's use are not kept, and the run
// says so under "ssh authenticated" before going on.
TEST_F(InstallRunTest, APinOrAProfileUseThatCannotBeWrittenIsLoggedAndTheRunGoesOn) {
  // Leaves a pin and a saved profile in the store, which the first case below needs in order to
  // log in without a typed password.
  ASSERT_EQ(run({kTarget, "", kPassword, true}).back().stage, "completed");
  const std::filesystem::path file = state_->statePath();
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  struct unsavedCase {
    const char* name;
    installRequest request;
    std::string logged;  // the start of the log chunk
    eventSummary login;
  };
  // Order matters. The profile case needs the pin still in place; the pin case removes it first.
  // Each request causes one kind of write: the first has a matching pin already, the second does
  // not ask for its password to be saved.
  const unsavedCase cases[] = {
      {"profile use",
       {kTarget, "", "", false},
       "Не удалось сохранить время использования профиля: ",
       {"ssh authenticated", "success",
        "SSH авторизация прошла через локальный профиль root@" + std::string(kTarget) + ".", ""}},
      {"pin",
       {kTarget, "", kPassword, false},
       "Не удалось сохранить host key локально: ",
       kTypedLogin},
  };
  for (const unsavedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgetting the host must itself write the state file, so the directory is taken away for
    // that call. The file it leaves is then removed and the directory put back to block the run's
    // own write.
    if (std::string(c.name) == "pin") {
      std::filesystem::remove(file);
      ASSERT_TRUE(state_->forgetTrustedHost(kTarget).has_value());
      std::filesystem::remove(file);
      std::filesystem::create_directory(file);
    }
    auto events = run(c.request);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[2].stage, "ssh authenticated");
    EXPECT_EQ(events[2].state, "running");
    // Only the start is fixed, because the rest is the system's reason. The next check wants the
    // file's path in it, so that the user can tell which file to look at.
    EXPECT_TRUE(events[2].chunk.starts_with(c.logged)) << events[2].chunk;
    EXPECT_NE(events[2].chunk.find(file.string()), std::string::npos) << events[2].chunk;
    EXPECT_EQ(events[3], c.login);
    EXPECT_EQ(events.back().stage, "completed");
  }
}

// A full disk during a first install that saves its password: the run says
// that neither the pin nor the profile was kept, and neither is kept anywhere
// (the list, the file, the keyring).
TEST_F(InstallRunTest, AFullDiskKeepsNeitherPinNorProfileAndSaysSo) {
  // The small file system is mounted on this directory, so it must exist beforehand.
  std::filesystem::create_directories(dir_.path());
  // The body gathers its findings in a checkList and hands them back as text; the gtest assertion
  // is made on that text after the call.
  auto report = testing::inPrivateTmpfs(dir_.path(), 16 * 1024, [&] {
    testing::checkList checks;
    auto secrets = std::make_shared<fakes::memorySecrets>();
    // Opened inside the body, so that its directory lies on the 16 KiB file system, and before
    // fillUp(), so that opening it does not meet the full disk.
    useSecrets(secrets);
    testing::fillUp(dir_.path());
    const auto events = run({kTarget, "", kPassword, true});
    // Collects just the log lines of the login stage, where both failed writes are reported. Their
    // order is not checked.
    std::string logged;
    for (const auto& e : events) {
      if (e.stage == "ssh authenticated" && e.state == "running") logged += e.chunk + "\n";
    }
    for (const char* line : {"Не удалось сохранить host key локально: ",
                             "Не удалось сохранить профиль в secure storage: "}) {
      checks.check(logged.find(line) != std::string::npos, std::string("not logged: ") + line);
    }
    checks.check(logged.find("no space left on device") != std::string::npos,
                 "the reason is not logged: " + logged);
    checks.check(!events.empty() && events.back().stage == "completed", "the run did not go on");
    // These look at memory, keyring and disk separately, because a failed write could leave any
    // one of them ahead of the others. A password left in the keyring would belong to no listed
    // profile.
    checks.check(state_->listProfiles().empty(), "the profile is listed from memory");
    checks.check(state_->trustedFingerprint(kTarget).empty(), "the pin is kept in memory");
    checks.check(secrets->size() == 0, "the password stayed in the keyring");
    checks.check(!std::filesystem::exists(state_->statePath()), "a state file was written");
    return checks.failures();
  });
  // A machine where the mount cannot be set up skips the test instead of failing it.
  if (!report.ran) GTEST_SKIP() << report.skipped;
  EXPECT_EQ(report.failures, "");
}

// The user's process limit reached when a saved password is read from the
// desktop keyring (a user of its own, allowed one thread): the keyring call
// fails, it does not end the process, and the run ends with a failure event.
TEST_F(InstallRunTest, NoThreadForTheKeyringEndsTheRunWithAFailureEvent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The fixture's store writes the pin and the profile to disk. The pin is needed because without
  // it the run would hold the saved password back before reaching the keyring.
  ASSERT_TRUE(state_->upsertTrustedHost(kTarget, kKey).has_value());
  ASSERT_TRUE(state_->saveProfile(kTarget, "root", kPassword).has_value());
  // A second store on the same directory, opened after those writes: it knows the pin and the
  // profile, but looks for the password in the desktop keyring.
  auto keyringState =
      newHelperStateStore(std::filesystem::path(state_->statePath()).parent_path().string(),
                          std::make_shared<keyringSecretStore>(std::chrono::seconds(2)));
  ASSERT_TRUE(keyringState.has_value());
  helperInstaller installer(**keyringState, fingerprinter_, router_);
  auto report = testing::inChild(
      [] {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // The process limit is counted per user, so a user id of the test's own keeps other
        // processes out of the count. The id lies between 60000 and 64999; process 12345 gets
        // 62345.
        return testing::ownUserWithThreads(60000 + ::getpid() % 5000, 1);
      },
      [&] {
        testing::checkList checks;
        auto session = sessions_.create("token", kTarget);
        // The fixture's run() would use installer_ with its in-memory secrets, so the session is
        // driven by hand with the installer built above.
        runToTheEnd(installer, session, kOrigin, {kTarget, "", "", false});
        const auto events = session->snapshot();
        // auth_failed and not run_interrupted: the failed read is handled inside the run like any
        // password that cannot be read, and no exception cuts the run short.
        checks.check(!events.empty() && events.back().state == "failure" &&
                         events.back().code == "auth_failed",
                     "the run did not end with its failure: last event " +
                         (events.empty() ? std::string("none")
                                         : events.back().stage + " " + events.back().state));
        return checks.failures();
      });
  if (!report.ran) GTEST_SKIP() << report.skipped;
  EXPECT_EQ(report.failures, "");
}

// A run cut short before its last event gets a failure with a code; one cut
// short after it gets nothing more.
TEST(RunToTheEnd, ARunCutShortWithoutAFinalEventGetsAFailure) {
  // Emits one event and throws. finished decides whether that event already ends the run, as a
  // failure, or leaves it open, as a success.
  struct stoppingInstaller : remoteInstaller {
    bool finished = false;
    void RunInstall(std::shared_ptr<installSession> session, std::string, installRequest) override {
      session->emitStage("router found", finished ? "failure" : "success", "found");
      throw std::runtime_error("no thread");
    }
  };
  installSessionStore sessions;
  for (bool finished : {false, true}) {
    stoppingInstaller installer;
    installer.finished = finished;
    auto session = sessions.create("token", kTarget);
    runToTheEnd(installer, session, kOrigin, {kTarget, "", "", false});
    const auto events = session->snapshot();
    // Open run: its own event plus the added failure, two in all. Finished run: its own failure
    // only, since a second one would overwrite the real reason for the reader.
    ASSERT_EQ(events.size(), finished ? 1u : 2u);
    if (finished) continue;
    // The added failure takes the stage of the last event, which shows how far the run had got,
    // and carries the exception's text in its message.
    EXPECT_EQ(events[1].stage, "router found");
    EXPECT_EQ(events[1].state, "failure");
    EXPECT_EQ(events[1].code, "run_interrupted");
    EXPECT_NE(events[1].message.find("no thread"), std::string::npos) << events[1].message;
  }
}

// A probe that returns an error and one that returns "did not answer" look the same to the user.
// In both cases nothing is dialled, pinned or saved.
TEST_F(InstallRunTest, RouterNotAnsweringEndsTheRun) {
  const eventSummary notFound{"router found", "failure",
                              std::string("Роутер ") + kTarget + " не отвечает по SSH.",
                              "router_not_found"};
  fingerprinter_.answers[kTarget] = fail("ssh: handshake failed");
  EXPECT_EQ(run({kTarget, "", kPassword, true}), (std::vector{kAccepted, notFound}));
  fingerprinter_.answers[kTarget] = probeResult{"", false, {}};
  EXPECT_EQ(run({kTarget, "", kPassword, true}), (std::vector{kAccepted, notFound}));
  EXPECT_TRUE(router_.attempts.empty());
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "");
  EXPECT_TRUE(state_->listProfiles().empty());
}

TEST_F(InstallRunTest, PinnedKeyMismatchStopsBeforeLogin) {
  // Differs from the key the probe reports. The run must leave this pin as it is: replacing it
  // would make the next run trust the new key silently.
  ASSERT_TRUE(state_->upsertTrustedHost(kTarget, "SHA256:pinned").has_value());
  const eventSummary mismatch{
      "router found", "failure",
      std::string("Host key mismatch для ") + kTarget +
          ". Helper не продолжает установку с новым fingerprint без явного сброса доверия.",
      "host_key_mismatch"};
  EXPECT_EQ(run({kTarget, "", kPassword, true}), (std::vector{kAccepted, mismatch}));
  // The password was typed and correct, but it must not reach a host whose key differs from the
  // pin.
  EXPECT_TRUE(router_.attempts.empty());
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "SHA256:pinned");
  EXPECT_TRUE(state_->listProfiles().empty());
}

TEST_F(InstallRunTest, NoUsableCredentialsFailsWithoutOfferingAPassword) {
  // First use: no pin yet, no profiles at all.
  EXPECT_EQ(run({kTarget, "", "", false}), (std::vector{kAccepted, foundEvent(true), kAuthFailed}));
  // Pinning waits for a login that succeeds; a key merely seen by the probe is not yet trusted.
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "") << "a failed login must not pin";

  // With the same key pinned: event 4 has no first-use sentence.
  ASSERT_TRUE(state_->upsertTrustedHost(kTarget, kKey).has_value());
  EXPECT_EQ(run({kTarget, "", "", false}),
            (std::vector{kAccepted, foundEvent(false), kAuthFailed}));

  // A profile id that no profile has.
  EXPECT_EQ(run({kTarget, "root@nowhere", "", false}),
            (std::vector{kAccepted, foundEvent(false), kAuthFailed}));
  // Covers all three runs: with no password to offer, the router is not even dialled.
  EXPECT_TRUE(router_.attempts.empty());
}

TEST_F(InstallRunTest, ARefusedLoginFailsAsAuthenticationAndAnotherKeyAtTheDialAsAMismatch) {
  // The router refuses the typed password.
  EXPECT_EQ(run({kTarget, "", "wrong", true}),
            (std::vector{kAccepted, foundEvent(true), kAuthFailed}));
  ASSERT_EQ(router_.attempts.size(), 1u);
  // The key was the expected one, so it was the password that the router refused.
  EXPECT_TRUE(router_.attempts[0].keyAccepted);
  // Nothing is pinned yet, so the dial is told to expect the fingerprint the probe has just seen.
  // That ties the two connections to the same host on first use as well.
  EXPECT_EQ(router_.attempts[0].pin.fingerprint, kKey)
      << "the dial did not look for the probe's key";
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "") << "a refused login must not pin";
  EXPECT_TRUE(state_->listProfiles().empty());

  // Another host answers the dial than the probe saw: the password is not
  // offered, and the run says which failure it was.
  router_.hostKey = "SHA256:someoneelse";
  EXPECT_EQ(run({kTarget, "", kPassword, true}),
            (std::vector{kAccepted, foundEvent(true), kMismatchAtLogin}));
  // The count includes the attempt of the first run, so the second run made exactly one.
  ASSERT_EQ(router_.attempts.size(), 2u);
  EXPECT_FALSE(router_.attempts[1].keyAccepted);
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "");
  // Neither run got as far as sending a command.
  EXPECT_TRUE(router_.ran.empty());
}

// The probe reached the pinned router, the login another host (a relay sent
// the two connections to different machines): the run ends as a mismatch at
// once, and no other saved password is offered to that host.
TEST_F(InstallRunTest, AnotherKeyAtLoginEndsTheRunAsAMismatchWithoutFurtherAttempts) {
  const std::string moved = "10.0.0.9";  // the same router, saved under its old address too
  ASSERT_TRUE(state_->upsertTrustedHost(kTarget, kKey).has_value());
  // Both addresses are pinned to the same key, so a run that carried on after the mismatch would
  // have a second saved password to offer.
  ASSERT_TRUE(state_->upsertTrustedHost(moved, kKey).has_value());
  ASSERT_TRUE(state_->saveProfile(kTarget, "root", "saved-1").has_value());
  ASSERT_TRUE(state_->saveProfile(moved, "root", "saved-2").has_value());
  router_.hostKey = "SHA256:elsewhere";
  // The router would accept any of the three, so a password that did reach it would show up as a
  // successful login.
  router_.passwords = {"saved-1", "saved-2", kPassword};
  // First with saved passwords alone, then with a typed one as well, which must not be tried as a
  // last resort either.
  for (const std::string& typed : {std::string(), std::string(kPassword)}) {
    SCOPED_TRACE("typed \"" + typed + "\"");
    router_.attempts.clear();
    EXPECT_EQ(run({kTarget, "", typed, false}),
              (std::vector{kAccepted, foundEvent(false), kMismatchAtLogin}));
    ASSERT_EQ(router_.attempts.size(), 1u) << "a password was tried after the mismatch";
    EXPECT_FALSE(router_.attempts[0].keyAccepted);
  }
  EXPECT_EQ(state_->trustedFingerprint(kTarget), kKey);
}

// The user runs forget-host while the run waits on the keyring for a saved
// password (an unlock dialog): the forget is not held up by that wait, and
// the password, read before it, no longer goes to the key just forgotten.
TEST_F(InstallRunTest, ForgetHostDuringTheKeyringReadKeepsTheSavedPassword) {
  auto secrets = std::make_shared<fakes::memorySecrets>();
  useSecrets(secrets);
  ASSERT_TRUE(state_->upsertTrustedHost(kTarget, kKey).has_value());
  ASSERT_TRUE(state_->saveProfile(kTarget, "root", "saved-secret").has_value());
  router_.passwords = {"saved-secret"};

  // Set once the profile is saved, so the setup itself is not held. The run's read then blocks
  // until release().
  secrets->hold();
  std::vector<eventSummary> events;
  // Runs on its own thread because it will block; events is read only after the join.
  std::thread install([&] { events = run({kTarget, "", "", false}); });
  ASSERT_TRUE(secrets->waitForHeldCall()) << "the run did not read the keyring";
  // On another thread too, so that a forget stuck behind the keyring read shows up as a ten-second
  // timeout and not as a hung test.
  auto forgot = std::async(std::launch::async, [&] { return state_->forgetTrustedHost(kTarget); });
  // Recorded before the release, since afterwards even a forget that had waited would finish. The
  // check itself comes later, so that the release and the join happen whatever the answer.
  const bool answered = forgot.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  secrets->release();
  install.join();

  EXPECT_TRUE(answered) << "forget-host waited for the keyring";
  EXPECT_TRUE(forgot.get().has_value());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), kAuthFailed);
  // The run may stop before dialling or dial and have the key turned down; either way the password
  // has not been sent.
  for (const auto& a : router_.attempts)
    EXPECT_FALSE(a.keyAccepted) << "the saved password went to a forgotten key";
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "");
}

// A router that lets the helper in without asking for a password: the typed
// password was never checked, so no profile is saved, and the run says so.
TEST_F(InstallRunTest, ALoginWithoutAPasswordSavesNoProfile) {
  router_.acceptsNone = true;
  // With no accepted password left, a completed run proves that the router let the helper in
  // without one.
  router_.passwords.clear();
  auto events = run({kTarget, "", "never-checked", true});
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2],
            logLine("ssh authenticated",
                    "Роутер не запросил пароль: пароль не проверен, профиль не сохранён."));
  EXPECT_EQ(events[3], kTypedLogin);
  EXPECT_EQ(events.back().stage, "completed");
  EXPECT_TRUE(state_->listProfiles().empty()) << "an unchecked password was saved";
  EXPECT_EQ(stateFileText().find("never-checked"), std::string::npos);
  // The key is pinned all the same: the login succeeded, and the doubt is about the password, not
  // the host.
  EXPECT_EQ(state_->trustedFingerprint(kTarget), kKey);
}

TEST_F(InstallRunTest, SavedProfilesAreTriedInTurnAndUnreadableOnesSkipped) {
  auto secrets = std::make_shared<fakes::memorySecrets>();
  useSecrets(secrets);
  ASSERT_TRUE(state_->saveProfile(kTarget, "root", "saved-secret").has_value());
  // Locked after the save, so the profile is listed while its password cannot be read.
  secrets->lockForReads();
  // Compared after both runs; an updated time of use would change this text.
  const std::string before = stateFileText();
  EXPECT_EQ(run({kTarget, "", "", false}), (std::vector{kAccepted, foundEvent(true), kAuthFailed}));
  EXPECT_EQ(run({kTarget, "root@" + std::string(kTarget), "", false}),
            (std::vector{kAccepted, foundEvent(true), kAuthFailed}));
  EXPECT_TRUE(router_.attempts.empty());
  EXPECT_EQ(stateFileText(), before) << "a failed login must not mark a profile used";
  // The state file holds the profile but not its password, which is kept in the secret store.
  EXPECT_EQ(stateFileText().find("saved-secret"), std::string::npos);
}

// After a reset the router shows a new key and the user forgets the old pin:
// no host has shown it is the profile's router, so its saved password goes to
// no one, however the request selects it, until a typed login pins the key.
TEST_F(InstallRunTest, AForgottenPinSendsNoSavedPasswordUntilOneIsTyped) {
  ASSERT_EQ(run({kTarget, "", kPassword, true}).back().stage, "completed");
  ASSERT_TRUE(state_->forgetTrustedHost(kTarget));
  const std::string newKey = "SHA256:after-the-reset";
  // Probe and router must change together; changing one alone would give a key mismatch at login
  // instead.
  fingerprinter_.answers[kTarget] = probeResult{newKey, true, {}};
  router_.hostKey = newKey;
  // Drops the first run's successful login, so that an empty list below speaks for the two runs
  // without a pin.
  router_.attempts.clear();
  const std::string profile = "root@" + std::string(kTarget);
  // Left to choose a profile itself, then told which one: naming the profile does not get round
  // the missing pin.
  for (const std::string& id : {std::string(), profile}) {
    SCOPED_TRACE("profile id \"" + id + "\"");
    EXPECT_EQ(run({kTarget, id, "", false}).back(), kAuthFailed);
  }
  EXPECT_TRUE(router_.attempts.empty()) << "a saved password went to an unpinned key";
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "");

  // Typed once: that login pins the new key, and the profile logs in again.
  EXPECT_EQ(run({kTarget, "", kPassword, true}).back().stage, "completed");
  EXPECT_EQ(state_->trustedFingerprint(kTarget), newKey);
  // The profile named here was refused above; what has changed is that its address now has a
  // pinned key that the router shows.
  EXPECT_EQ(run({kTarget, profile, "", false}).back().stage, "completed");
}

TEST_F(InstallRunTest, TargetIsUsedExactlyAsReceived) {
  const std::string spaced = " 192.168.1.1 ";
  // The answer is filed under the text with its blanks, so a run that trimmed the target would not
  // ask for this entry.
  fingerprinter_.answers[spaced] = probeResult{kKey, true, {}};
  auto events = run({spaced, "", kPassword, false});
  ASSERT_EQ(fingerprinter_.asked, std::vector<std::string>{spaced});
  ASSERT_EQ(router_.attempts.size(), 1u);
  EXPECT_EQ(router_.attempts[0].target, spaced);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], foundEvent(true, spaced));
  EXPECT_EQ(state_->trustedFingerprint(spaced), kKey);
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "");
}

}  // namespace
}  // namespace lumora
