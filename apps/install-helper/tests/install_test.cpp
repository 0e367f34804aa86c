/*
 * Tests the install code from its text helpers up to whole runs: line splitting, shell quoting,
 * the download command, status helpers, decoding of the router's status document, and the run
 * itself. Most parts are tables of inputs and expected results. The run tests share a fixture that
 * joins a real state store in a scratch directory to an in-memory keyring and a scripted probe,
 * then compare the session's events in order. Those runs stop at the probe, the host key check or
 * the lack of credentials, so no router is needed.
 */
#include "install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "sessions.h"
#include "storage.h"
#include "test_fakes.h"

namespace lumora {
namespace {

// ---- lines -----------------------------------------------------------------------

std::vector<std::string> splitWhole(std::string_view input) {
  std::vector<std::string> lines;
  // The callback receives a view, so each line is copied and nothing relies on the view after the
  // call.
  lineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  splitter.feed(input);
  // Finishing delivers a last line that had no LF: "a\nb" gives "a" from the feed and "b" from
  // here.
  splitter.finish();
  return lines;
}

// Puts a feed boundary between each pair of bytes, so a CR and its LF arrive in separate calls and
// the length limit is reached in mid-stream. The splitter has to carry its state across calls to
// match splitWhole.
std::vector<std::string> splitByteByByte(std::string_view input) {
  std::vector<std::string> lines;
  lineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  for (char c : input) splitter.feed(std::string_view(&c, 1));
  splitter.finish();
  return lines;
}

struct splitCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

TEST(LineSplitter, SplitsTheSameWhateverTheChunking) {
  // Taken from the splitter's own constant, so the boundary cases follow a change of the limit.
  const std::string limit(lineSplitter::maxLine, 'x');
  // The limit counts content without its line ending, so a line of exactly the limit plus CRLF is
  // whole. An overlong line yields its first maxLine bytes, and the rest up to the LF is skipped,
  // so "next" or "z" after it is still a line of its own. For "a\n\r" the final CR opens a second
  // line, which is empty once the CR is dropped.
  const splitCase cases[] = {
      {"no output", "", {}},
      {"lines with LF", "a\nb\n", {"a", "b"}},
      {"last line without LF is kept", "a\nb", {"a", "b"}},
      {"CR before LF is dropped", "a\r\nb\r\n", {"a", "b"}},
      {"CR at the end of the stream is dropped", "a\r", {"a"}},
      {"a lone CR at the end is an empty last line", "a\n\r", {"a", ""}},
      {"CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"only one CR is dropped", "a\r\r\n", {"a\r"}},
      {"empty lines count", "\n\na\n\nb", {"", "", "a", "", "b"}},
      {"line of exactly the limit is whole", limit + "\r\nnext\n", {limit, "next"}},
      {"last line of exactly the limit is whole", limit, {limit}},
      {"one byte over the limit is cut", limit + "y\nnext\n", {limit, "next"}},
      {"the rest of an overlong line is skipped", limit + std::string(5000, 'y') + "\nz",
       {limit, "z"}},
      {"CR beyond the limit not followed by LF still cuts", limit + "\ry\n", {limit}},
      {"an overlong last line gives one line", limit + std::string(70000, 'y'), {limit}},
  };
  for (const splitCase& c : cases) {
    EXPECT_EQ(splitWhole(c.input), c.lines) << c.name << " (one feed)";
    EXPECT_EQ(splitByteByByte(c.input), c.lines) << c.name << " (byte by byte)";
  }
}

// ---- shell words and status helpers ----------------------------------------------

// What /bin/sh makes of `word` as printf's argument.
std::string shellEcho(const std::string& word) {
  // The word goes in unquoted, since the caller's quoting is what is being tested. A word that
  // fell apart would show: printf repeats its format for each argument, so an unquoted a b would
  // print "ab".
  const std::string command = "printf '%s' " + word;
  FILE* pipe = popen(command.c_str(), "r");
  // This text equals none of the tested values, so a failed popen appears as a mismatch.
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

TEST(ShellQuote, QuotesEveryValueAsOneWord) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("abc"), "'abc'");
  // A single quote cannot be escaped inside single quotes, so the word is closed, the quote is
  // added in double quotes, and the word is reopened: 'it' then "'" then 's'. The shell joins the
  // three pieces into one word.
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
  for (const std::string value :
       {"", "plain", "it's", "''", "a b\tc", "$(id) `id` $HOME", "x;rm -rf /;\"\\", "line\nbreak",
        "http://192.168.1.2:3000/install/ax3000t-bootstrap.sh"}) {
    // A round trip through the real shell shows that blanks, substitutions, separators and line
    // breaks come back unchanged as one word.
    EXPECT_EQ(shellEcho(shellQuote(value)), value) << value;
  }
}

TEST(DownloadCommand, StripsTrailingSlashesAndQuotesTheURL) {
  // The old file is removed first, and because of the && wget runs only if that succeeded. With -f
  // a missing file is no failure, so a first download works too.
  EXPECT_EQ(downloadCommand("http://192.168.1.2:3000"),
            "rm -f /tmp/lumora-ax3000t-bootstrap.sh && wget -O /tmp/lumora-ax3000t-bootstrap.sh "
            "'http://192.168.1.2:3000/install/ax3000t-bootstrap.sh'");
  // Three trailing slashes give the same command as none, so the path never starts with a double
  // slash after the host.
  EXPECT_EQ(downloadCommand("http://panel.example///"), downloadCommand("http://panel.example"));
  EXPECT_EQ(downloadCommand("http://a'b"),
            "rm -f /tmp/lumora-ax3000t-bootstrap.sh && wget -O /tmp/lumora-ax3000t-bootstrap.sh "
            "'http://a'\"'\"'b/install/ax3000t-bootstrap.sh'");
}

TEST(StatusHelpers, NonEmptyTrimsWhiteSpaceButKeepsTheValue) {
  struct row {
    std::string value, status, shown;
  };
  // Both helpers must agree on what is empty: a value of nothing but white space gives "failure"
  // and the fallback. Trimming serves the test for emptiness only, so " 1.2.3\t" is shown with its
  // blanks.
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
  // Unlike the helpers above, this comparison trims nothing and ignores no case, so a trailing
  // line feed is enough for "failure".
  for (const char* other : {"Running", " running", "running\n", "", "stopped"}) {
    EXPECT_EQ(statusFromExpected(other, "running"), "failure") << other;
  }
}

// ---- the status document ---------------------------------------------------------

using packages = std::vector<std::pair<std::string, std::string>>;

struct decodeCase {
  const char* name;
  std::string text;
  remoteVerification want;
};

// Compares the five fields that the tables fill. It gives only yes or no, so callers add the case
// name to the failure.
bool sameVerification(const remoteVerification& a, const remoteVerification& b) {
  return a.controllerVersion == b.controllerVersion && a.packageVersions == b.packageVersions &&
         a.controllerState == b.controllerState && a.passwallState == b.passwallState &&
         a.dnsmasqState == b.dnsmasqState;
}

TEST(RemoteVerification, ReadsTheDocumentByItsRules) {
  // The key with the Kelvin sign is written as two adjacent literals, because a hex escape takes
  // in each hex digit that follows and would swallow the "a" of "age". Fields missing from a
  // document are expected as empty strings, the same as fields given as null.
  const decodeCase cases[] = {
      {"full document",
       R"({"inventory":{"controllerVersion":"1.4.0","packageVersions":{"luci-app-passwall2":"4.2","dnsmasq":"2.90"},
           "serviceHealth":{"controller":"running","passwall":"running","dnsmasq":"stopped"}},"other":[1,2]})",
       {"1.4.0", {{"luci-app-passwall2", "4.2"}, {"dnsmasq", "2.90"}}, "running", "running", "stopped"}},
      {"white space around the value", " \n\t{\"inventory\":{\"controllerVersion\":\"1\"}}\r\n ",
       {"1", {}, "", "", ""}},
      {"null document", "null", {}},
      {"empty object", "{}", {}},
      {"nulls leave fields empty",
       R"({"inventory":{"controllerVersion":null,"packageVersions":null,"serviceHealth":null}})", {}},
      {"null package version is an empty entry", R"({"inventory":{"packageVersions":{"p":null}}})",
       {"", {{"p", ""}}, "", "", ""}},
      {"keys match without letter case",
       R"({"INVENTORY":{"ControllerVersion":"2","SERVICEHEALTH":{"Controller":"running","PassWall":"x"}}})",
       {"2", {}, "running", "x", ""}},
      {"Kelvin sign and long s fold to k and s",
       "{\"inventory\":{\"pac\xE2\x84\xAA" "ageVer\xC5\xBFions\":{\"a\":\"1\"}}}",
       {"", {{"a", "1"}}, "", "", ""}},
      {"package names stay as written", R"({"inventory":{"packageVersions":{"LuCI-App-PassWall2":"1"}}})",
       {"", {{"LuCI-App-PassWall2", "1"}}, "", "", ""}},
      {"the later of two matching keys wins",
       R"({"inventory":{"serviceHealth":{"controller":"stopped","CONTROLLER":"running"}}})",
       {"", {}, "running", "", ""}},
      {"a later null keeps the earlier value",
       R"({"inventory":{"serviceHealth":{"controller":"running","Controller":null}}})",
       {"", {}, "running", "", ""}},
      {"invalid UTF-8 inside a string reads as U+FFFD", "{\"inventory\":{\"controllerVersion\":\"1\xff\"}}",
       {"1\xEF\xBF\xBD", {}, "", "", ""}},
      {"a lone surrogate escape reads as U+FFFD", R"({"inventory":{"controllerVersion":"\ud800x\udc00"}})",
       {"\xEF\xBF\xBDx\xEF\xBF\xBD", {}, "", "", ""}},
      {"a surrogate pair stays one character", R"({"inventory":{"controllerVersion":"\ud83d\ude00"}})",
       {"\xF0\x9F\x98\x80", {}, "", "", ""}},
  };
  for (const decodeCase& c : cases) {
    const auto got = decodeRemoteVerification(c.text);
    // Must be fatal: the next check dereferences the result, which holds no value after a failed
    // decode.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_TRUE(sameVerification(*got, c.want)) << c.name;
  }
}

TEST(RemoteVerification, RefusesAnythingButOneDocumentOfTheRightTypes) {
  // The whole text has to be one object, apart from white space around it, so output before or
  // after the document is refused instead of skipped. A bare null is not listed, since the test
  // above expects it to decode as an empty document. The last case shows that types are also
  // checked under keys matched without letter case.
  const std::pair<const char*, std::string> cases[] = {
      {"empty output", ""},
      {"only white space", " \n"},
      {"render script output before the document", "rendering status\n{\"inventory\":{}}"},
      {"two documents", "{} {}"},
      {"text after the document", "{}\nok"},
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
    EXPECT_FALSE(decodeRemoteVerification(text).has_value()) << name;
  }
}

// ---- install runs that end before any SSH traffic ------------------------------------

class fakeFingerprinter : public hostFingerprinter {
 public:
  Result<probeResult> ProbeFingerprint(const std::string& targetIP) override {
    // The address is stored before the answer is given, so a failed probe is on record too.
    asked.push_back(targetIP);
    return answer;
  }
  // By default the router is reachable and shows this key. Each test has its own fixture and so
  // starts from this answer again.
  Result<probeResult> answer = probeResult{"SHA256:probe", true};
  std::vector<std::string> asked;
};

// The part of an install event that the tests compare. The defaulted equality lets a whole run be
// checked as one vector, which covers the number and order of events as well as their text.
struct eventSummary {
  std::string stage, state, message, code;
  bool operator==(const eventSummary&) const = default;
};

// GoogleTest uses this to print events when two runs differ.
std::ostream& operator<<(std::ostream& os, const eventSummary& e) {
  return os << "{" << e.stage << " | " << e.state << " | " << e.message << " | " << e.code << "}";
}

// The target is loopback, so that even a fault that reached the dial would stay
// on this machine; none of these runs gets that far.
constexpr const char* kTarget = "127.0.0.1";

// The first event expected of each run compared below, sent before the probe has an outcome.
const eventSummary kAccepted{"helper detected", "success", "Локальный helper принял install-команду.", ""};
const eventSummary kAuthFailed{
    "ssh authenticated", "failure",
    "Сохранённые credential profiles не подошли. Нужен пароль администратора роутера.", "auth_failed"};

// With firstUse the message gains the sentence on trust on first use, expected while no key is
// pinned for the target. A matching pin leaves it out.
eventSummary foundEvent(bool firstUse) {
  std::string message = std::string("Роутер ") + kTarget + " найден. fingerprint=SHA256:probe.";
  if (firstUse) message += " Первый запуск пойдёт по TOFU и сохранит host key локально.";
  return {"router found", "success", message, ""};
}

class InstallRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run in parallel processes out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("install-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an aborted run could otherwise bring old pins
    // and profiles into this one.
    std::filesystem::remove_all(dir_);
    secrets_ = std::make_shared<fakes::memorySecrets>();
    auto store = newHelperStateStore(dir_.string(), secrets_);
    // A fatal failure here keeps the test body from running with a null state_.
    ASSERT_TRUE(store.has_value()) << store.error().message;
    state_ = std::move(*store);
    // Comes last, as it dereferences state_, which is set just above.
    installer_ = std::make_unique<helperInstaller>(*state_, fingerprinter_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Performs one install on the calling thread and reads the events once it has returned. Each
  // call creates its own session, so events of earlier runs do not mix in, while the store, its
  // pins and its profiles carry over from run to run within a test.
  std::vector<eventSummary> run(installRequest request) {
    auto session = sessions_.create("token", request.targetIp);
    installer_->RunInstall(session, "http://192.168.1.2:3000", request);
    std::vector<eventSummary> out;
    for (const installEvent& e : session->snapshot()) {
      // Runs that end this early have no checklist changes and no command log to report.
      EXPECT_TRUE(e.checklistDelta.empty()) << e.stage;
      EXPECT_TRUE(e.copyableLogChunk.empty()) << e.stage;
      out.push_back({e.stage, e.state, e.message, e.code});
    }
    return out;
  }

  // Reads the file from disk on each call, so tests see what was persisted and not what the store
  // holds in memory.
  std::string stateFileText() {
    std::ifstream in(state_->statePath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  // Shared with the store, so a test can lock the keyring or count its items after the store was
  // built.
  std::shared_ptr<fakes::memorySecrets> secrets_;
  std::unique_ptr<helperStateStore> state_;
  fakeFingerprinter fingerprinter_;
  installSessionStore sessions_;
  // Declared after the store and the fingerprinter it is built from, so it is destroyed before
  // them.
  std::unique_ptr<helperInstaller> installer_;
};

TEST_F(InstallRunTest, RouterNotAnsweringEndsTheRun) {
  const eventSummary notFound{"router found", "failure",
                              std::string("Роутер ") + kTarget + " не отвечает по SSH.",
                              "router_not_found"};
  // A probe that fails and one that reports an unreachable host must look the same to the user:
  // both end in router_not_found.
  fingerprinter_.answer = fail("ssh: handshake failed");
  EXPECT_EQ(run({kTarget, "", "secret", true}), (std::vector{kAccepted, notFound}));
  fingerprinter_.answer = probeResult{"", false};
  EXPECT_EQ(run({kTarget, "", "secret", true}), (std::vector{kAccepted, notFound}));
  // An empty fingerprint means no pin. Neither run may leave trust or a profile behind, although
  // the request carried a secret.
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "");
  EXPECT_TRUE(state_->listProfiles().empty());
}

TEST_F(InstallRunTest, PinnedKeyMismatchStopsBeforeLogin) {
  ASSERT_TRUE(state_->upsertTrustedHost(kTarget, "SHA256:pinned").has_value());
  const eventSummary mismatch{
      "router found", "failure",
      std::string("Host key mismatch для ") + kTarget +
          ". Helper не продолжает установку с новым fingerprint без явного сброса доверия.",
      "host_key_mismatch"};
  // The probe shows SHA256:probe while SHA256:pinned is stored, so the run ends at the second
  // event.
  EXPECT_EQ(run({kTarget, "", "secret", true}), (std::vector{kAccepted, mismatch}));
  // The old pin has to survive, or a second attempt would accept the new key. The empty keyring
  // shows that the request's secret was not saved either.
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "SHA256:pinned");
  EXPECT_TRUE(state_->listProfiles().empty());
  EXPECT_EQ(secrets_->size(), 0u);
}

TEST_F(InstallRunTest, NoUsableCredentialsFailsWithoutContactingTheRouter) {
  // First use: no pin yet, no profiles at all.
  EXPECT_EQ(run({kTarget, "", "", false}), (std::vector{kAccepted, foundEvent(true), kAuthFailed}));
  EXPECT_EQ(state_->trustedFingerprint(kTarget), "") << "a failed login must not pin";

  // With the same key pinned: event 4 has no first-use sentence.
  ASSERT_TRUE(state_->upsertTrustedHost(kTarget, "SHA256:probe").has_value());
  // The pin now equals the probed key, so the run gets past the key check and fails for lack of
  // credentials alone.
  EXPECT_EQ(run({kTarget, "", "", false}), (std::vector{kAccepted, foundEvent(false), kAuthFailed}));

  // A profile id that no profile has.
  EXPECT_EQ(run({kTarget, "root@nowhere", "", false}),
            (std::vector{kAccepted, foundEvent(false), kAuthFailed}));

  // Saved profiles whose keyring items cannot be read are skipped.
  ASSERT_TRUE(state_->saveProfile(kTarget, "root", "saved-secret").has_value());
  // From here the keyring's reads fail, so the saved profile still exists but its password cannot
  // be fetched.
  secrets_->lockForReads();
  // Taken after the profile was saved, so any later difference comes from the two runs below.
  const std::string before = stateFileText();
  EXPECT_EQ(run({kTarget, "", "", false}), (std::vector{kAccepted, foundEvent(false), kAuthFailed}));
  EXPECT_EQ(run({kTarget, "root@" + std::string(kTarget), "", false}),
            (std::vector{kAccepted, foundEvent(false), kAuthFailed}));
  EXPECT_EQ(stateFileText(), before) << "a failed login must not mark a profile used";
  // The password belongs in the keyring; the state file must not contain it in plain text.
  EXPECT_EQ(stateFileText().find("saved-secret"), std::string::npos);
}

TEST_F(InstallRunTest, TargetIsUsedExactlyAsReceived) {
  // An unreachable answer ends the run right after the probe, which is far enough to see which
  // address was asked.
  fingerprinter_.answer = probeResult{"", false};
  auto events = run({" 127.0.0.1 ", "", "", false});
  ASSERT_EQ(fingerprinter_.asked, std::vector<std::string>{" 127.0.0.1 "});
  // Fatal, because the next line indexes the second event.
  ASSERT_EQ(events.size(), 2u);
  // The double blanks are intended: one belongs to the sentence and one to the untrimmed target.
  EXPECT_EQ(events[1].message, "Роутер  127.0.0.1  не отвечает по SSH.");
}

}  // namespace
}  // namespace lumora
