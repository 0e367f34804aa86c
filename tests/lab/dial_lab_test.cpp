// The SSH dial, the host-key probe and discovery against real SSH servers in
// the lab. This binary only does anything inside the lab's desktop namespace:
// test_dial.py starts it there with the routers' facts in the environment.
// Anywhere else every test skips, so that it can never probe a real network.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/json.h"
#include "install/discovery.h"
#include "ssh/ssh.h"
#include "state/storage.h"
#include "testing/fakes.h"

namespace lumora {
namespace {

using std::chrono::milliseconds;
using steadyClock = std::chrono::steady_clock;

// Addresses of the lab that test_dial.py builds.
constexpr const char* kAllKeys = "192.168.1.1";   // dropbear: ed25519, ecdsa, rsa
constexpr const char* kEcdsaEd = "192.168.1.3";   // dropbear: ecdsa, ed25519
constexpr const char* kRsaEd = "192.168.1.4";     // dropbear: rsa, ed25519
constexpr const char* kSilent = "192.168.1.5";    // accepts, says nothing
constexpr const char* kGarbage = "192.168.1.6";   // accepts, speaks HTTP, stays
constexpr const char* kHangUp = "192.168.1.8";    // accepts, sends junk, closes
constexpr const char* kRefused = "192.168.1.7";   // nothing listens
constexpr const char* kDropped = "192.168.99.1";  // dropped in the router: times out

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string readLink(const char* path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? "" : target.string();
}

// The lab names the desktop namespace it started us in; anything else (no
// name, or another namespace) is not the lab.
bool insideLab() {
  std::string lab = env("LUMORA_LAB_NETNS");
  return !lab.empty() && readLink("/proc/self/ns/net") == lab;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

double secondsSince(steadyClock::time_point start) {
  return std::chrono::duration<double>(steadyClock::now() - start).count();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class labTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!insideLab())
      GTEST_SKIP() << "runs only inside the lab's desktop namespace (tests/lab/test_dial.py)";
    password_ = env("LAB_PASSWORD");
    ASSERT_FALSE(password_.empty());
  }
  std::string password_;
};

hostKeyCheck rejectEvery() {
  return [](const std::string&) -> Status { return fail("host key mismatch"); };
}

// The fingerprint is what `ssh-keygen -lf` prints for the key that the
// algorithm order picks, and a router counts as reachable without any login.
TEST_F(labTest, ProbeSeesTheKeyTheAlgorithmOrderPicks) {
  struct row {
    const char* ip;
    const char* expectedEnv;
  };
  for (const row& r : {row{kAllKeys, "LAB_FP_ALL"}, row{kEcdsaEd, "LAB_FP_ECDSA_ED"},
                       row{kRsaEd, "LAB_FP_RSA_ED"}}) {
    SCOPED_TRACE(r.ip);
    sshHostFingerprinter prober;
    auto probe = prober.ProbeFingerprint(r.ip);
    ASSERT_TRUE(probe.has_value()) << probe.error().message;
    EXPECT_TRUE(probe->reachable);
    EXPECT_EQ(probe->fingerprint, env(r.expectedEnv));
  }
}

// Peers that show no host key: socket-level failures are "not reachable"
// without an error; a peer that accepts and fails the SSH exchange is an error.
// Every one ends, the silent peer included.
TEST_F(labTest, ProbeWithoutHostKey) {
  struct row {
    std::string target;
    bool wantError;
  };
  const row rows[] = {
      {kRefused, false},
      {kDropped, false},
      {"192.168.1.1:2222", false},  // bracketed as a whole: a name failure
      // Not the address before the NUL: a text that is no address as it stands.
      {std::string("192.168.1.1\0", 12), false},
      {std::string("192.168.1.1\0.example", 20), false},
      {kGarbage, true},
      {kHangUp, true},
      {kSilent, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    sshHostFingerprinter prober;
    auto start = steadyClock::now();
    auto probe = prober.ProbeFingerprint(r.target);
    std::printf("probe %-18s %.2f s  %s\n", json::quote(r.target).c_str(), secondsSince(start),
                probe ? "no error" : probe.error().message.c_str());
    if (r.wantError) {
      ASSERT_FALSE(probe.has_value());
      EXPECT_FALSE(probe.error().message.empty());
    } else {
      ASSERT_TRUE(probe.has_value()) << probe.error().message;
      EXPECT_FALSE(probe->reachable);
      EXPECT_EQ(probe->fingerprint, "");
    }
    // The bound on the exchange; a missing bound would hang here.
    EXPECT_LT(secondsSince(start), 60.0);
  }
}

// A successful login: an authenticated session in blocking mode that runs a
// command, with keepalive on its socket.
TEST_F(labTest, DialLogsInAndLeavesAUsableSession) {
  std::string seen;
  auto dial = dialSSH(kAllKeys, password_, milliseconds(6000), captureFingerprintCallback(&seen));
  ASSERT_FALSE(dial.error.has_value()) << dial.error->message;
  ASSERT_TRUE(dial.session);
  EXPECT_EQ(seen, env("LAB_FP_ALL"));
  EXPECT_EQ(dial.observedFingerprint, seen);
  EXPECT_TRUE(ssh_is_blocking(dial.session.get()));

  int fd = ssh_get_fd(dial.session.get());
  ASSERT_GE(fd, 0);
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &len), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_GT(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);

  std::unique_ptr<ssh_channel_struct, decltype(&ssh_channel_free)> channel(
      ssh_channel_new(dial.session.get()), &ssh_channel_free);
  ASSERT_TRUE(channel);
  ASSERT_EQ(ssh_channel_open_session(channel.get()), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(channel.get(), "echo lab-ok"), SSH_OK);
  std::string out;
  char buf[256];
  int n;
  while ((n = ssh_channel_read(channel.get(), buf, sizeof buf, 0)) > 0)
    out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(out, "lab-ok\n");
  ssh_channel_send_eof(channel.get());
  ssh_channel_close(channel.get());
}

// Each way a dial fails has its kind, and no way leaks or double-closes the
// socket that the dial made.
TEST_F(labTest, DialFailureKindsAndNoDescriptorLeak) {
  struct row {
    std::string target;
    std::string password;
    bool rejectKey;
    dialFailure kind;
    bool keySeen;
  };
  const row rows[] = {
      {kAllKeys, "not-the-password", false, dialFailure::authRejected, true},
      {kAllKeys, password_, true, dialFailure::hostKeyRejected, true},
      {kRefused, password_, false, dialFailure::network, false},
      {kDropped, password_, false, dialFailure::network, false},
      {"192.168.1.1:2222", password_, false, dialFailure::network, false},
      {"[192.168.1.1]:22", password_, false, dialFailure::network, false},
      {kGarbage, password_, false, dialFailure::protocol, false},
      {kHangUp, password_, false, dialFailure::protocol, false},  // libssh closes the socket itself
      {kSilent, password_, false, dialFailure::protocol, false},
      // Never cut at a NUL: the target is no address as it stands, and the
      // password is not offered at all.
      {std::string("192.168.1.1\0", 12), password_, false, dialFailure::network, false},
      {kAllKeys, password_ + std::string("\0tail", 5), false, dialFailure::authRejected, false},
  };
  size_t before = openDescriptors();
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    std::string seen;
    hostKeyCheck check = r.rejectKey ? rejectEvery() : captureFingerprintCallback(&seen);
    auto start = steadyClock::now();
    auto dial = dialSSH(r.target, r.password, milliseconds(3000), check);
    std::printf("dial %-18s %.2f s  %s\n", json::quote(r.target).c_str(), secondsSince(start),
                dial.error ? dial.error->message.c_str() : "ok");
    EXPECT_FALSE(dial.session);
    ASSERT_TRUE(dial.error.has_value());
    EXPECT_EQ(dial.error->kind, r.kind) << dial.error->message;
    EXPECT_EQ(!dial.observedFingerprint.empty(), r.keySeen);
    if (r.rejectKey) EXPECT_EQ(dial.error->message, "host key mismatch");
  }
  EXPECT_EQ(openDescriptors(), before);
}

// The host-key check runs before the password is sent: the router never sees
// a login attempt from a dial whose key was rejected.
TEST_F(labTest, RejectedKeyNeverSeesThePassword) {
  const std::string log = env("LAB_ROUTER_LOG");
  ASSERT_FALSE(log.empty());
  const std::string accepted = "Password auth succeeded";
  const std::string refused = "Bad password attempt";
  std::string before = readFile(log);

  auto rejected = dialSSH(kAllKeys, password_, milliseconds(6000), rejectEvery());
  ASSERT_TRUE(rejected.error.has_value());
  ASSERT_EQ(rejected.error->kind, dialFailure::hostKeyRejected);
  // A login after it, so that the router's log has moved past the first one.
  auto ok = dialSSH(kAllKeys, password_, milliseconds(6000), captureFingerprintCallback(nullptr));
  ASSERT_FALSE(ok.error.has_value()) << ok.error->message;
  ok.session.reset();

  std::string after = readFile(log);
  ASSERT_GE(after.size(), before.size());
  std::string added = after.substr(before.size());
  EXPECT_EQ(countOf(added, accepted), 1u) << added;
  EXPECT_EQ(countOf(added, refused), 0u) << added;
}

// The probe ends at the host key: the router sees a connection and no login
// attempt of any kind, and the key is still reported.
TEST_F(labTest, ProbeOffersNoPassword) {
  const std::string log = env("LAB_ROUTER_LOG");
  ASSERT_FALSE(log.empty());
  const std::string before = readFile(log);
  sshHostFingerprinter prober;
  for (int i = 0; i < 3; ++i) {
    auto probe = prober.ProbeFingerprint(kAllKeys);
    ASSERT_TRUE(probe.has_value()) << probe.error().message;
    EXPECT_TRUE(probe->reachable);
    EXPECT_EQ(probe->fingerprint, env("LAB_FP_ALL"));
  }
  const std::string added = readFile(log).substr(before.size());
  EXPECT_EQ(countOf(added, "connection from"), 3u) << added;
  EXPECT_EQ(countOf(added, "assword"), 0u) << added;
  EXPECT_EQ(countOf(added, "user 'root'"), 0u) << added;
}

// Scan in the lab: the real routing table, real probes (all at once). The wall
// time of the scan is printed beside the sum of its probes.
class timedProber : public hostFingerprinter {
 public:
  Result<probeResult> ProbeFingerprint(const std::string& targetIP) override {
    auto start = steadyClock::now();
    auto result = inner_.ProbeFingerprint(targetIP);
    double s = secondsSince(start);
    std::lock_guard lock(mu_);
    total_ += s;
    std::printf("  probe %-14s %.3f s\n", targetIP.c_str(), s);
    return result;
  }
  double total() {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  sshHostFingerprinter inner_;
  std::mutex mu_;
  double total_ = 0;
};

TEST_F(labTest, DiscoverCandidatesOnTheLabNetwork) {
  char dirTemplate[] = "/var/tmp/lumora-lab-state-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  auto store = newHelperStateStore(dir + "/lumora-install-helper",
                                   std::make_shared<fakes::refusingSecrets>());
  ASSERT_TRUE(store.has_value()) << store.error().message;

  systemGatewayResolver resolver;
  timedProber prober;
  auto start = steadyClock::now();
  scanResponse scan = discoverCandidates(&resolver, prober, **store);
  double wall = secondsSince(start);
  std::printf("scan %.3f s, sum of probes %.3f s\n", wall, prober.total());
  std::filesystem::remove_all(dir);

  ASSERT_EQ(scan.candidates.size(), 3u);
  const scanCandidate& gw = scan.candidates[0];
  EXPECT_EQ(gw.ip, "192.168.1.1");
  EXPECT_EQ(gw.source, "default_gateway");
  EXPECT_TRUE(gw.recommended);
  EXPECT_TRUE(gw.sshReachable);
  EXPECT_EQ(gw.fingerprintState, "new");
  EXPECT_EQ(gw.hostKeyFingerprint, env("LAB_FP_ALL"));
  EXPECT_EQ(scan.recommendedTargetIp, "192.168.1.1");
  for (size_t i = 1; i < scan.candidates.size(); ++i) {
    EXPECT_FALSE(scan.candidates[i].sshReachable);
    EXPECT_EQ(scan.candidates[i].fingerprintState, "unknown");
    EXPECT_EQ(scan.candidates[i].hostKeyFingerprint, "");
  }
}

}  // namespace
}  // namespace lumora
