// The install login and remote command streaming against the lab's dropbear
// router, below the HTTP level: what an install run cannot show on demand (a
// key that changes between the probe and the login, the order of profile
// attempts, a command ended by a signal, a connection that drops mid-command).
// This binary only does anything inside the lab's desktop namespace:
// test_install.py starts it there. Anywhere else every test skips, so that it
// can never reach a real network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "install/install.h"
#include "install/sessions.h"
#include "state/storage.h"
#include "testing/fakes.h"

namespace lumora {
namespace {

constexpr const char* kRouter = "192.168.1.1";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The test script passes the desktop namespace's identity; anywhere else the
// tests skip.
bool insideLab() {
  const std::string lab = env("LUMORA_LAB_NETNS");
  char buf[128];
  const ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf);
  return !lab.empty() && n > 0 && std::string(buf, static_cast<size_t>(n)) == lab;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class unusedFingerprinter : public hostFingerprinter {
 public:
  Result<probeResult> ProbeFingerprint(const std::string&) override { return fail("not used"); }
};

class installLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insideLab())
      GTEST_SKIP() << "runs only inside the lab's desktop namespace (tests/lab/test_install.py)";
    password_ = env("LAB_PASSWORD");
    fingerprint_ = env("LAB_FINGERPRINT");
    routerLog_ = env("LAB_ROUTER_LOG");
    ASSERT_FALSE(password_.empty() || fingerprint_.empty() || routerLog_.empty());
    dir_ = std::filesystem::temp_directory_path() /
           ("install-lab-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    secrets_ = std::make_shared<fakes::memorySecrets>();
    auto store = newHelperStateStore(dir_.string(), secrets_);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    state_ = std::move(*store);
    installer_ = std::make_unique<helperInstaller>(*state_, fingerprinter_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<remoteShell> login() {
    auto connection = installer_->logIn(kRouter, password_);
    EXPECT_TRUE(connection.has_value()) << connection.error().message;
    return connection ? std::move(*connection) : nullptr;
  }

  std::vector<std::string> chunks(installSession& session) {
    std::vector<std::string> out;
    for (const installEvent& e : session.snapshot()) {
      EXPECT_EQ(e.state, "running");
      EXPECT_EQ(e.message, "Лог stage x");
      out.push_back(e.copyableLogChunk);
    }
    return out;
  }

  std::string password_, fingerprint_, routerLog_;
  std::filesystem::path dir_;
  std::shared_ptr<fakes::memorySecrets> secrets_;
  std::unique_ptr<helperStateStore> state_;
  unusedFingerprinter fingerprinter_;
  std::unique_ptr<helperInstaller> installer_;
  installSessionStore sessions_;
};

TEST_F(installLabTest, FirstLoginPinsTheKeyAndLaterLoginsKeepThePin) {
  ASSERT_TRUE(login());
  EXPECT_EQ(state_->trustedFingerprint(kRouter), fingerprint_);
  const std::string file = readFile(state_->statePath());
  ASSERT_TRUE(login());
  EXPECT_EQ(readFile(state_->statePath()), file) << "an equal pin is not rewritten";

  auto refused = installer_->logIn(kRouter, "not-the-password");
  EXPECT_FALSE(refused.has_value());
}

TEST_F(installLabTest, KeyDifferentFromThePinIsRefusedBeforeAnyPassword) {
  ASSERT_TRUE(
      state_->upsertTrustedHost(kRouter, "SHA256:differentdifferentdifferentdifferentdiffere")
          .has_value());
  const size_t logBefore = readFile(routerLog_).size();
  auto connection = installer_->logIn(kRouter, password_);
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message, "host key mismatch");
  auto viaProfiles =
      installer_->connectWithProfiles(kRouter, installRequest{kRouter, "", password_, false});
  ASSERT_FALSE(viaProfiles.has_value());
  EXPECT_EQ(viaProfiles.error().message, "host key mismatch");
  const std::string routerLog = readFile(routerLog_).substr(logBefore);
  EXPECT_EQ(routerLog.find("assword"), std::string::npos) << routerLog;
  EXPECT_EQ(state_->trustedFingerprint(kRouter),
            "SHA256:differentdifferentdifferentdifferentdiffere");
}

// With no pin, a login bound to the probe's key refuses any other key, before
// any password, and pins nothing.
TEST_F(installLabTest, FirstLoginRefusesAKeyOtherThanTheProbes) {
  const size_t logBefore = readFile(routerLog_).size();
  auto connection =
      installer_->logIn(kRouter, password_, "SHA256:notwhattheprobesawnotwhattheprobesawnotwh");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message, "host key mismatch");
  EXPECT_EQ(readFile(routerLog_).substr(logBefore).find("assword"), std::string::npos);
  EXPECT_EQ(state_->trustedFingerprint(kRouter), "");
  ASSERT_TRUE(installer_->logIn(kRouter, password_, fingerprint_).has_value());
  EXPECT_EQ(state_->trustedFingerprint(kRouter), fingerprint_);
}

// Profiles are tried most recently used first; one whose keyring item cannot
// be read is skipped, one the router refuses is passed over. All three were
// saved for this router at earlier addresses (their pins are its key).
TEST_F(installLabTest, ProfilesAreTriedInListOrder) {
  for (const char* home : {"third", "second", "first"}) {
    ASSERT_TRUE(state_->upsertTrustedHost(home, fingerprint_).has_value());
  }
  ASSERT_TRUE(state_->saveProfile("third", "root", password_).has_value());
  ASSERT_TRUE(state_->saveProfile("second", "root", password_).has_value());
  ASSERT_TRUE(state_->saveProfile("first", "root", "refused-by-the-router").has_value());
  secrets_->makeUnreadable("root@second");
  auto login = installer_->connectWithProfiles(kRouter, installRequest{kRouter, "", "", false});
  ASSERT_TRUE(login.has_value()) << login.error().message;
  ASSERT_TRUE(login->usedProfile.has_value());
  EXPECT_EQ(login->usedProfile->id, "root@third");
  EXPECT_EQ(login->usedProfile->label, "root@third");

  auto chosen =
      installer_->connectWithProfiles(kRouter, installRequest{kRouter, "root@first", "", false});
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().message, "authentication failed");
}

// A profile saved for another router is never offered here, whichever way it
// is chosen: not without a pin for its own address, not when this router's
// key differs from that pin, not when the probe already showed another key.
// The router sees no password at all.
TEST_F(installLabTest, ProfilesOfOtherRoutersAreNeverOffered) {
  const std::string otherKey = "SHA256:anotherrouteranotherrouteranotherrouteranot";
  ASSERT_TRUE(state_->saveProfile("10.9.9.9", "root", password_).has_value());  // no pin
  ASSERT_TRUE(state_->upsertTrustedHost("10.9.9.8", otherKey).has_value());
  ASSERT_TRUE(state_->saveProfile("10.9.9.8", "root", password_).has_value());
  ASSERT_TRUE(state_->upsertTrustedHost("10.9.9.7", fingerprint_).has_value());
  ASSERT_TRUE(state_->saveProfile("10.9.9.7", "root", password_).has_value());
  ASSERT_TRUE(
      state_->saveProfile("10.9.9.6", "admin", password_).has_value());  // not a root profile
  const size_t logBefore = readFile(routerLog_).size();

  struct row {
    std::string profileId;  // empty: every saved profile
    std::string probedKey;  // what the probe showed, when there was one
    std::string failure;
  };
  // The last: the profile pinned to the probed key is dialled, and the router
  // shows another key, which ends the attempts as a mismatch.
  const std::string refused = "authentication failed";
  const row rows[] = {
      {"root@10.9.9.9", "", refused},           {"root@10.9.9.8", "", refused},
      {"root@10.9.9.8", fingerprint_, refused}, {"root@10.9.9.7", otherKey, refused},
      {"admin@10.9.9.6", "", refused},          {"", otherKey, "host key mismatch"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.profileId + " probed " + r.probedKey);
    auto result = installer_->connectWithProfiles(
        kRouter, installRequest{kRouter, r.profileId, "", false}, r.probedKey);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, r.failure);
  }
  const std::string added = readFile(routerLog_).substr(logBefore);
  EXPECT_EQ(added.find("assword"), std::string::npos) << added;
  EXPECT_EQ(state_->trustedFingerprint(kRouter), "") << "no login, no pin";

  // The profile whose own address holds this router's key does log in.
  auto moved = installer_->connectWithProfiles(
      kRouter, installRequest{kRouter, "root@10.9.9.7", "", false}, fingerprint_);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(moved->usedProfile->id, "root@10.9.9.7");
}

TEST_F(installLabTest, CommandOutcomesAndOutput) {
  std::unique_ptr<remoteShell> connection = login();
  ASSERT_TRUE(connection);
  struct row {
    std::string command;
    std::string out, err;
    std::vector<std::string> lines;  // logged, in order when one stream
    std::optional<std::string> error;
  };
  const row rows[] = {
      {"true", "", "", {}, std::nullopt},
      {"printf 'a\\r\\n\\nb'", "a\n\nb\n", "", {"a", "", "b"}, std::nullopt},
      {"echo one; echo two; exit 3",
       "one\ntwo\n",
       "",
       {"one", "two"},
       "remote command exited with status 3"},
      {"echo gone; kill -TERM $$", "gone\n", "", {"gone"}, "remote command ended by signal TERM"},
      {"cat; echo 'input ended'", "input ended\n", "", {"input ended"}, std::nullopt},
      {"echo e >&2; exit 1", "", "e\n", {"e"}, "remote command exited with status 1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.command);
    auto session = sessions_.create("token", kRouter);
    commandOutput output =
        installer_->runRemoteCommandStreaming(*connection, "stage x", *session, r.command);
    EXPECT_EQ(output.stdoutText, r.out);
    EXPECT_EQ(output.stderrText, r.err);
    EXPECT_EQ(chunks(*session), r.lines);
    if (r.error) {
      ASSERT_TRUE(output.error.has_value());
      EXPECT_EQ(output.error->message, *r.error);
    } else {
      EXPECT_FALSE(output.error.has_value()) << output.error->message;
    }
  }
}

TEST_F(installLabTest, BothStreamsLandInTheirOwnText) {
  std::unique_ptr<remoteShell> connection = login();
  ASSERT_TRUE(connection);
  auto session = sessions_.create("token", kRouter);
  commandOutput output = installer_->runRemoteCommandStreaming(
      *connection, "stage x", *session, "for i in 1 2 3; do echo out$i; echo err$i >&2; done");
  EXPECT_FALSE(output.error.has_value());
  EXPECT_EQ(output.stdoutText, "out1\nout2\nout3\n");
  EXPECT_EQ(output.stderrText, "err1\nerr2\nerr3\n");
  auto lines = chunks(*session);
  std::vector<std::string> outs, errs;
  for (const std::string& l : lines) (l.starts_with("out") ? outs : errs).push_back(l);
  EXPECT_EQ(outs, (std::vector<std::string>{"out1", "out2", "out3"}));
  EXPECT_EQ(errs, (std::vector<std::string>{"err1", "err2", "err3"}));
}

// The router's session process dies mid-command: the output so far is kept and
// the call ends with an error instead of waiting; later commands fail at once.
TEST_F(installLabTest, DroppedConnectionEndsTheCommand) {
  std::unique_ptr<remoteShell> connection = login();
  ASSERT_TRUE(connection);
  auto session = sessions_.create("token", kRouter);
  // $PPID is dropbear's process for this connection.
  commandOutput output = installer_->runRemoteCommandStreaming(
      *connection, "stage x", *session, "echo before; sleep 0.2; kill -KILL $PPID; sleep 30");
  ASSERT_TRUE(output.error.has_value());
  EXPECT_EQ(output.stdoutText, "before\n");
  EXPECT_EQ(chunks(*session), std::vector<std::string>{"before"});

  auto next = sessions_.create("token", kRouter);
  commandOutput after =
      installer_->runRemoteCommandStreaming(*connection, "stage x", *next, "true");
  EXPECT_TRUE(after.error.has_value());
  EXPECT_TRUE(next->snapshot().empty());
}

}  // namespace
}  // namespace lumora
