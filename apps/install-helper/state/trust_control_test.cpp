// The explicit trust reset: the helper's control socket over its state store,
// and the command when no helper runs.
#include "state/trust_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "testing/fakes.h"
#include "testing/scratch_files.h"
#include "version.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::tempDir;

// Turns a reply into a JSON object to look members up in; boost::json::parse throws on malformed
// text, so a garbled reply ends the calling test instead of slipping through as an empty object.
boost::json::object parsed(const std::string& text) { return boost::json::parse(text).as_object(); }

// Each test gets a real state store on a scratch directory, a fake keyring behind it and a live
// control server on a real Unix socket, all in the test's own process. A test can therefore send a
// request as the command would and then ask the store, the keyring or the file directly what
// became of it.
class TrustControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps its own reference to the fake keyring, so a test can lock, hold or inspect
    // the same object that the store uses.
    secrets = std::make_shared<fakes::memorySecrets>();
    auto made = newHelperStateStore(dir.path().string(), secrets);
    ASSERT_TRUE(made) << made.error().message;
    store = std::move(*made);
    ASSERT_TRUE(store->upsertTrustedHost("192.168.1.1", "SHA256:old-router-key"));
    ASSERT_TRUE(store->upsertTrustedHost("10.0.0.1", "SHA256:other-router-key"));
    ASSERT_TRUE(store->saveProfile("192.168.1.1", "root", "pw1"));
    ASSERT_TRUE(store->saveProfile("10.0.0.1", "root", "pw2"));
    socketPath = (dir.path() / "run" / "lumora-install-helper" / "trust.sock").string();
    // Only "run" is made here. The "lumora-install-helper" directory below it is left to the
    // server's start, and the first test checks the mode it gets.
    fs::create_directories(dir.path() / "run");
    auto server = trustControlServer::start(store, socketPath);
    ASSERT_TRUE(server) << server.error().message;
    control = std::move(*server);
  }

  // Sends a request through the command's own client code, so its checks of the directory and the
  // peer run too. An {"error": ...} reply passes here as an answer like any other; the caller has
  // to look at the members.
  boost::json::object ask(const std::string& request) {
    auto asked = askRunningHelper(socketPath, request);
    EXPECT_TRUE(asked) << asked.error().message;
    EXPECT_FALSE(asked->notRunning);
    return parsed(asked->reply);
  }

  // Members are destroyed in reverse order: the control server goes first, then the store, and the
  // directory object that both depend on goes last.
  tempDir dir{"trust-test"};
  std::shared_ptr<fakes::memorySecrets> secrets;
  std::shared_ptr<helperStateStore> store;
  std::string socketPath;
  std::unique_ptr<trustControlServer> control;
};

// Follows the counts through a reset: two pins and two profiles at first, one of each forgotten
// over the socket, then a new pin for the forgotten address, which leaves two pins and one profile
// in the file.
TEST_F(TrustControlTest, ChangesGoThroughTheRunningStoreAndReachTheFile) {
  auto listed = ask(R"({"op":"list"})");
  EXPECT_EQ(listed["hosts"].as_object().size(), 2u);
  EXPECT_EQ(listed["hosts"].at("192.168.1.1").at("fingerprint"), "SHA256:old-router-key");
  EXPECT_EQ(listed["profiles"].as_array().size(), 2u);

  // The answer has to name the fingerprint that was dropped, so that the user can see which key is
  // no longer trusted.
  auto forgot = ask(R"({"op":"forget-host","address":"192.168.1.1"})");
  EXPECT_NE(forgot["done"].as_string().find("SHA256:old-router-key"), std::string::npos);
  // An empty string is how the store says that no key is pinned, so this shows the change in the
  // running store's memory and not just in the file.
  EXPECT_EQ(store->trustedFingerprint("192.168.1.1"), "");
  EXPECT_EQ(store->trustedFingerprint("10.0.0.1"), "SHA256:other-router-key");

  // Forgetting a profile must take its password out of the keyring as well, and must leave the
  // other profile's item alone.
  ask(R"({"op":"forget-profile","id":"root@10.0.0.1"})");
  EXPECT_FALSE(secrets->has("root@10.0.0.1"));
  EXPECT_TRUE(secrets->has("root@192.168.1.1"));
  ASSERT_EQ(store->listProfiles().size(), 1u);

  // The file holds exactly what the store holds; a later change of the
  // helper's own keeps the reset.
  ASSERT_TRUE(store->upsertTrustedHost("192.168.1.1", "SHA256:new-router-key"));
  // The upsert above rewrote the file from the store's memory. Had the reset been made to the file
  // alone, the forgotten profile would be back here.
  auto onDisk = decodeStateDocument(readFile(store->statePath()));
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->hosts.size(), 2u);
  EXPECT_EQ(onDisk->hosts.at("192.168.1.1").fingerprint, "SHA256:new-router-key");
  // The size is asserted and not just expected, because front() on an empty list is undefined.
  ASSERT_EQ(onDisk->profiles->size(), 1u);
  EXPECT_EQ(onDisk->profiles->front().id, "root@192.168.1.1");

  struct stat st {};
  ASSERT_EQ(::stat(fs::path(socketPath).parent_path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 means that nobody but the
  // owner can enter the directory and reach the socket.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrustControlTest, RefusesBadRequestsWithAClearMessageAndChangesNothing) {
  // The file's bytes are kept from before the first request and compared after the last, so a
  // refusal that still altered the state would show.
  const std::string before = readFile(store->statePath());
  struct refusal {
    std::string request;
    std::string message;
  };
  // The cases go from the outside in: text that is no JSON object, an unknown op, a name that is
  // absent, empty or of the wrong type, and last a well-formed name that the store does not hold.
  // The address with a trailing space shows that names are matched exactly and not trimmed.
  const std::vector<refusal> cases = {
      {"not json", "the request is not a JSON object"},
      {R"(["list"])", "the request is not a JSON object"},
      {R"({"op":"forget-everything"})", "unknown request"},
      {R"({"op":"forget-host"})", "give the router address to forget"},
      {R"({"op":"forget-host","address":""})", "give the router address to forget"},
      {R"({"op":"forget-host","address":7})", "give the router address to forget"},
      {R"({"op":"forget-host","address":"192.168.1.1 "})",
       "no host key is pinned for \"192.168.1.1 \""},
      {R"({"op":"forget-profile","id":"root@192.168.9.9"})",
       "credential profile \"root@192.168.9.9\" was not found"},
  };
  for (const auto& c : cases) {
    auto reply = ask(c.request);
    EXPECT_EQ(reply["error"], c.message.c_str()) << c.request;
  }
  EXPECT_EQ(readFile(store->statePath()), before);
}

// A profile may leave the list only after its password has left the keyring. When the keyring
// refuses, both profiles must still be listed, so that the user can try again.
TEST_F(TrustControlTest, KeyringRefusalKeepsTheProfile) {
  secrets->lockForReads();
  auto reply = ask(R"({"op":"forget-profile","id":"root@10.0.0.1"})");
  EXPECT_NE(reply["error"].as_string().find("the profile is kept"), std::string::npos);
  EXPECT_EQ(store->listProfiles().size(), 2u);
}

// A forget-profile waits on the keyring (an unlock dialog, a stopped
// keyring): status and list still answer at once, from the store as it is,
// and the forget gets its answer once the keyring does.
TEST_F(TrustControlTest, StatusAndListAnswerWhileAForgetWaitsOnTheKeyring) {
  // The hold is set before the request goes out, so the forget is sure to get stuck in the keyring
  // and cannot finish early.
  secrets->hold();
  // std::launch::async forces a thread of its own. A deferred task would not run until get(), and
  // the wait below would never see the keyring call.
  auto forgetting = std::async(std::launch::async, [&] {
    return askRunningHelper(socketPath, R"({"op":"forget-profile","id":"root@10.0.0.1"})");
  });
  // Going on only once the forget is inside the keyring makes the order certain; otherwise status
  // and list might be answered before there was anything to wait behind.
  ASSERT_TRUE(secrets->waitForHeldCall()) << "the forget did not reach the keyring";
  auto reading = std::async(std::launch::async, [&] {
    auto status = askRunningHelper(socketPath, R"({"op":"status"})");
    auto list = askRunningHelper(socketPath, R"({"op":"list"})");
    return std::make_pair(std::move(status), std::move(list));
  });
  // The result is taken before the keyring is released, so answers that arrive only thanks to the
  // release do not count.
  const bool answered = reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The release has to come before the assertion. A failed ASSERT returns from the test, and the
  // future of a std::async task blocks in its destructor until the task ends, which it could not
  // do while the keyring is held.
  secrets->release();
  ASSERT_TRUE(answered) << "status and list waited behind the keyring";
  auto [status, list] = reading.get();
  ASSERT_TRUE(status && list);
  // Still two profiles: the forget under way has not touched the list, since its password is not
  // yet removed.
  EXPECT_EQ(parsed(status->reply)["profiles"], 2);
  EXPECT_EQ(parsed(list->reply)["profiles"].as_array().size(), 2u);

  auto forgot = forgetting.get();
  ASSERT_TRUE(forgot) << forgot.error().message;
  EXPECT_EQ(parsed(forgot->reply)["done"],
            "forgot the profile root@10.0.0.1 and its password in the keyring");
  EXPECT_EQ(store->listProfiles().size(), 1u);
}

TEST_F(TrustControlTest, BrokenClientsDoNotStopTheSocket) {
  // A client without the command's manners: it sends the given bytes as they are, with no newline
  // added, and either hangs up at once or reads until the server closes the connection.
  auto raw = [&](const std::string& bytes, bool readReply) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPath.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[256];
    ssize_t n;
    // With readReply false the condition stops before recv is called, so the socket is closed
    // without waiting for an answer.
    while (readReply && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  };
  raw("", false);              // connects and leaves
  raw(R"({"op":"li)", false);  // half a request
  // 70000 bytes are over the server's limit for a request. The client is told so, not just cut
  // off, although no newline ever ended its text.
  EXPECT_NE(raw(std::string(70000, 'x'), true).find("too long"), std::string::npos);
  // An ordinary request after the three bad ones shows that each of them ended only its own
  // connection.
  EXPECT_EQ(ask(R"({"op":"list"})")["hosts"].as_object().size(), 2u);
}

// The directory already keeps everyone else out; the peer check holds even
// when it is opened up.
TEST_F(TrustControlTest, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Opens each directory from the socket's up to the scratch directory itself, here
  // "lumora-install-helper", "run" and the root of the scratch tree, so that the other user can
  // get as far as the socket and only the peer check is left to stop it.
  for (fs::path d = fs::path(socketPath).parent_path(); d != dir.path().parent_path();
       d = d.parent_path()) {
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  }
  // On Linux, connecting to a Unix socket takes write permission on it.
  ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);
  // The child cannot report through the test framework, whose results live in the parent's memory,
  // so it passes the reply it got back over a pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // The group is changed first: after setuid the process no longer has the right to change it.
    // The child leaves through _exit throughout, so the fixture it inherited is not torn down a
    // second time.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // A raw client: the command itself would refuse this directory first.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    // The request names a pin that does exist, so if the peer check let it through, the pin would
    // be gone and the last expectation would notice.
    const std::string request = R"({"op":"forget-host","address":"10.0.0.1"})"
                                "\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char reply[512];
    ssize_t got;
    while ((got = ::recv(fd, reply, sizeof reply, 0)) > 0)
      (void)!::write(out[1], reply, static_cast<size_t>(got));
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its own write end just above; without that the read loop would never see
  // the end of the pipe, even after the child has exited.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_NE(got.find("only the helper's own user"), std::string::npos) << got;
  EXPECT_EQ(store->trustedFingerprint("10.0.0.1"), "SHA256:other-router-key");
}

// ---- the command with no helper running ----------------------------------------------

struct commandResult {
  // Stays -1 when the command was ended by a signal and so has no exit status.
  int status = -1;
  std::string output;  // standard output and standard error
};

// The command with its state in `home`/config and, unless `runtime` is false,
// $XDG_RUNTIME_DIR at `home`/run.
commandResult runTrustCommand(const fs::path& home, const std::string& args, bool runtime = true) {
  // The trailing space belongs to the value, which stands directly before the program's name in
  // the command line.
  const std::string runtimeDir =
      runtime ? "XDG_RUNTIME_DIR='" + (home / "run").string() + "' " : std::string();
  // env -i empties the environment, so nothing of the session that runs the tests reaches the
  // command. The arguments go to the shell unquoted, which lets a case pass '' as one empty
  // argument.
  const std::string cmd = "env -i XDG_CONFIG_HOME='" + (home / "config").string() + "' " +
                          runtimeDir + TRUST_BINARY " " + args + " 2>&1";
  commandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(TrustCommand, EditsTheFileUnderTheLockWhenNoHelperRuns) {
  tempDir home{"trust-test-home"};
  fs::create_directories(home.path() / "run");
  const fs::path dataDir = home.path() / "config" / "lumora-install-helper";
  {
    // The store lives only in this block, so no copy in this process's memory can write over what
    // the command does to the file afterwards.
    auto made = newHelperStateStore(dataDir.string(), std::make_shared<fakes::memorySecrets>());
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->upsertTrustedHost("192.168.1.1", "SHA256:old-router-key"));
    ASSERT_TRUE((*made)->upsertTrustedHost("10.0.0.1", "SHA256:other-router-key"));
  }
  const fs::path state = dataDir / "helper-state.json";

  auto listed = runTrustCommand(home.path(), "list");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("  192.168.1.1  SHA256:old-router-key  pinned "), std::string::npos)
      << listed.output;
  EXPECT_NE(listed.output.find("Saved profiles:\n  (none)"), std::string::npos) << listed.output;

  auto forgot = runTrustCommand(home.path(), "forget-host 192.168.1.1");
  EXPECT_EQ(forgot.status, 0) << forgot.output;
  auto doc = decodeStateDocument(readFile(state));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->hosts.size(), 1u);
  EXPECT_TRUE(doc->hosts.contains("10.0.0.1"));
  // The command replaces the file with a new one, and the new one must again be readable and
  // writable by its owner alone.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A helper holds the lock but no socket answers: the command refuses in
  // one sentence that names the helper and says what to do, and changes
  // nothing. `list` reads the file all the same.
  const std::string helper = "the install helper (pid 4242, http://127.0.0.1:38471)";
  // Taken in the test's own process and kept to the end of the test, so the commands below, which
  // are processes of their own, find the lock held as they would with a helper running.
  auto held = takeStateLock(dataDir.string(), helper);
  ASSERT_TRUE(held);
  const std::string before = readFile(state);
  const std::string advice =
      ". Nothing was changed. Run this in the helper's own session, or stop the helper (systemctl "
      "--user stop lumora-install-helper), run this again and start it again.\n";
  struct heldCase {
    bool runtime;
    std::string output;
  };
  // The same refusal for two reasons: without $XDG_RUNTIME_DIR the command cannot work out a
  // socket path, and with it the path is known but nobody answers there.
  const heldCase cases[] = {
      {false, "lumora-install-helper-trust: " + helper +
                  " is running, but this command cannot find its control socket because "
                  "$XDG_RUNTIME_DIR is not set here" +
                  advice},
      {true, "lumora-install-helper-trust: " + helper + " is running, but its control socket " +
                 trustSocketPath(dataDir.string(), (home.path() / "run").c_str()) +
                 " does not answer" + advice},
  };
  for (const heldCase& c : cases) {
    auto refused = runTrustCommand(home.path(), "forget-host 10.0.0.1", c.runtime);
    EXPECT_EQ(refused.status, 1);
    // The whole output is compared, so the advice must be all that is printed, with no partial
    // success before it.
    EXPECT_EQ(refused.output, c.output);
    auto listedNow = runTrustCommand(home.path(), "list", c.runtime);
    EXPECT_EQ(listedNow.status, 0) << listedNow.output;
    EXPECT_NE(listedNow.output.find("  10.0.0.1  SHA256:other-router-key  pinned "),
              std::string::npos)
        << listedNow.output;
  }
  EXPECT_EQ(readFile(state), before);
  // The lock is the helper's too: a second one finds it taken, and by whom.
  auto second = takeStateLock(dataDir.string(), "a second helper");
  // An flock belongs to the opened file and not to the process, so a second attempt conflicts even
  // from the process that already holds the lock.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, lockFailure::busy);
  EXPECT_EQ(second.error().holder, helper);
}

// A listener that is not the user's own helper gets nothing: one in a
// directory that others may write or that another user owns, or one that runs
// as another user. Each would answer "done", as a forged helper would.
TEST(TrustCommand, RefusesAListenerItCannotTrust) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct listenerCase {
    const char* name;
    mode_t dirMode;
    uid_t dirOwner;
    uid_t listenerUid;
    std::string refusal;
  };
  // Each case has one thing wrong and the rest in order: the first two have a listener that runs
  // as the right user, and the third has a private directory of the right owner.
  const listenerCase cases[] = {
      {"directory writable by others", 0777, 0, 0, "others may write in it"},
      {"directory of another user", 0755, 65534, 0, "it belongs to user id 65534"},
      {"listener of another user", 0700, 0, 65534, "does not run as your user"},
  };
  for (const listenerCase& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir home{"trust-test-home"};
    const fs::path run = home.path() / "run";
    fs::create_directories(run);
    ASSERT_EQ(::chmod(run.c_str(), 0777), 0);  // as /tmp would be
    // Asks the same function that the command uses, with the same two directories, so that the
    // fake listener sits exactly where the command will look.
    const std::string socketPath =
        trustSocketPath((home.path() / "config" / "lumora-install-helper").string(), run.c_str());
    const fs::path socketDir = fs::path(socketPath).parent_path();
    fs::create_directories(socketDir);
    // The mode is set explicitly because create_directories is subject to the umask: with 022, a
    // wanted 0777 would come out as 0755 and the first case would test nothing.
    ASSERT_EQ(::chmod(socketDir.c_str(), c.dirMode), 0);
    ASSERT_EQ(::chown(socketDir.c_str(), c.dirOwner, 0), 0);
    // This pipe carries first one byte that says the listener is ready and then whatever a client
    // sent to it.
    int heard[2];
    ASSERT_EQ(::pipe(heard), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {  // the fake helper: says "done" to anyone, tells the test what it heard
      ::close(heard[0]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, socketPath.c_str());
      // The socket is bound while the child is still root, as the other user could not create it
      // in a 0700 directory owned by root.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      ::chmod(socketPath.c_str(), 0777);
      if (c.listenerUid != 0 && (::setgid(65534) != 0 || ::setuid(c.listenerUid) != 0)) ::_exit(3);
      // Listening comes after the change of user, because Linux reports a listener's identity to
      // its clients as it was when listen was called.
      if (::listen(fd, 4) != 0) ::_exit(3);
      (void)!::write(heard[1], "L", 1);  // listening
      for (;;) {
        const int conn = ::accept(fd, nullptr, nullptr);
        char buf[512];
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n > 0) (void)!::write(heard[1], buf, static_cast<size_t>(n));
        const char reply[] = "{\"done\":\"forgot everything\"}\n";
        (void)!::send(conn, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(conn);
      }
    }
    ::close(heard[1]);
    // Blocks until the child listens. If the child gave up instead, the pipe has no writer left,
    // read returns 0 and the assertion fails rather than hanging.
    char ready = 0;
    ASSERT_EQ(::read(heard[0], &ready, 1), 1);
    auto r = runTrustCommand(home.path(), "forget-host 192.168.1.1");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The ready byte is already consumed, so anything still in the pipe came from the command.
    // Killing the child closed the last write end, which ends the loop.
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(heard[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(heard[0]);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("lumora-install-helper-trust: refusing"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(c.refusal), std::string::npos) << r.output;
    // The forged success must not be shown to the user either.
    EXPECT_EQ(r.output.find("forgot everything"), std::string::npos) << r.output;
    EXPECT_EQ(got, "") << "the request reached the listener";
  }
}

TEST(TrustCommand, StatusListAsJsonAndVersion) {
  tempDir home{"trust-test-home"};
  fs::create_directories(home.path() / "run");
  const fs::path dataDir = home.path() / "config" / "lumora-install-helper";
  auto made = newHelperStateStore(dataDir.string(), std::make_shared<fakes::memorySecrets>());
  ASSERT_TRUE(made);
  std::shared_ptr<helperStateStore> store = std::move(*made);
  ASSERT_TRUE(store->upsertTrustedHost("192.168.1.1", "SHA256:router-key"));

  auto version = runTrustCommand(home.path(), "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "lumora-install-helper-trust " + std::string(kHelperVersion) + "\n");

  auto listed = runTrustCommand(home.path(), "list --json");
  ASSERT_EQ(listed.status, 0) << listed.output;
  const auto listing = parsed(listed.output);
  EXPECT_EQ(listing.at("hosts").at("192.168.1.1").at("fingerprint"), "SHA256:router-key");
  EXPECT_TRUE(listing.at("profiles").as_array().empty());

  // No helper answers: exit status 3, and what the file holds.
  auto idle = runTrustCommand(home.path(), "status");
  // Status 3 sets "no helper answers" apart from 1, a refused or failed change, and 2, wrong
  // arguments.
  EXPECT_EQ(idle.status, 3) << idle.output;
  EXPECT_EQ(idle.output,
            "No install helper is running for this user (none answers on its control "
            "socket).\nData directory: " +
                dataDir.string() + "\nPinned router keys: 1\nSaved profiles: 0\n");
  auto idleJson = runTrustCommand(home.path(), "status --json");
  EXPECT_EQ(idleJson.status, 3);
  EXPECT_EQ(parsed(idleJson.output).at("running"), false);

  // A helper answers: it says what it serves.
  auto server = trustControlServer::start(
      store, trustSocketPath(dataDir.string(), (home.path() / "run").c_str()),
      kControlClientDeadline,
      {"127.0.0.1:38471", {"http://localhost:3000", "https://panel.lumora.app"}, dataDir.string()});
  ASSERT_TRUE(server) << server.error().message;
  auto running = runTrustCommand(home.path(), "status");
  EXPECT_EQ(running.status, 0) << running.output;
  // The server runs inside the test, so the pid it reports is the test's own.
  EXPECT_EQ(running.output,
            "An install helper is running for this user (pid " + std::to_string(::getpid()) +
                ") on http://127.0.0.1:38471.\nAllowed origins: http://localhost:3000, "
                "https://panel.lumora.app\nData directory: " +
                dataDir.string() + "\nPinned router keys: 1\nSaved profiles: 0\n");
  auto runningJson = runTrustCommand(home.path(), "status --json");
  EXPECT_EQ(runningJson.status, 0);
  const auto facts = parsed(runningJson.output);
  EXPECT_EQ(facts.at("running"), true);
  EXPECT_EQ(facts.at("pins"), 1);
  EXPECT_EQ(facts.at("address"), "127.0.0.1:38471");
}

TEST(TrustCommand, RefusesBadArgumentsWithUsage) {
  tempDir home{"trust-test-home"};
  struct usageCase {
    std::string args;
    std::string message;
  };
  // A missing name and an empty one are different command lines, but both must be refused before
  // any state is touched.
  const std::vector<usageCase> cases = {
      {"", "say what to do"},
      {"forget", "unknown command \"forget\""},
      {"forget-host", "give exactly one non-empty name to forget"},
      {"forget-host ''", "give exactly one non-empty name to forget"},
      {"forget-host a b", "give exactly one non-empty name to forget"},
      {"list extra", "list takes no arguments"},
  };
  for (const auto& c : cases) {
    auto r = runTrustCommand(home.path(), c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << ": " << r.output;
    EXPECT_NE(r.output.find("usage: lumora-install-helper-trust list"), std::string::npos);
  }
  // Well-formed arguments with nothing to forget end with 1 and not 2, and without the usage text
  // being the point. This home has no data directory yet, so an absent state counts as one without
  // pins.
  auto notPinned = runTrustCommand(home.path(), "forget-host 192.168.1.1");
  EXPECT_EQ(notPinned.status, 1);
  EXPECT_NE(notPinned.output.find("no host key is pinned for \"192.168.1.1\""), std::string::npos)
      << notPinned.output;
}

}  // namespace
}  // namespace lumora
