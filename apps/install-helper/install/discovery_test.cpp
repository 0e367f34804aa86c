// Discovery without a network: the routing-table rule, the candidate list and
// the classification and recommendation over a fake prober and a real state
// store. Probes against real SSH servers run in the lab (tests/lab).
#include "install/discovery.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/ssh.h"
#include "state/storage.h"
#include "testing/fakes.h"
#include "testing/scratch_files.h"

namespace lumora {
namespace {

// ---- the routing table --------------------------------------------------------

// As the kernel writes it: tab-separated, lines padded with blanks.
const std::string kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
    "                                                       \n";

// Gives the eleven fields the parser demands. Destination, gateway and mask are the ones it reads;
// flags and metric can be set to show that they change nothing. The trailing blanks check that
// padding does not count as a field.
std::string route(const std::string& iface, const std::string& dest, const std::string& gateway,
                  const std::string& mask, const std::string& flags = "0003",
                  const std::string& metric = "100") {
  return iface + "\t" + dest + "\t" + gateway + "\t" + flags + "\t0\t0\t" + metric + "\t" + mask +
         "\t0\t0\t0                                                                               "
         "\n";
}

TEST(parseDefaultGateway, TableOfCases) {
  struct row {
    const char* name;
    std::string table;
    std::string want;  // empty: an error
  };
  // Gateways are written low byte first: "0100000A" is 0A, 00, 00, 01 from its end, so 10.0.0.1.
  // In the table-order row tun0 wins with metric 900 over eth0 with metric 0, because it comes
  // first. The short-line rows stand before and after a valid default, since either position must
  // fail the lookup.
  const row rows[] = {
      {"default route; bytes in machine order",
       kHeader + route("eth0", "00000000", "0101A8C0", "00000000"), "192.168.1.1"},
      {"lower-case hex", kHeader + route("eth0", "00000000", "fe01a8c0", "00000000"),
       "192.168.1.254"},
      {"ten-net", kHeader + route("eth0", "00000000", "0100000A", "00000000"), "10.0.0.1"},
      {"the first default in table order; flags and metric play no part",
       kHeader + route("wlan0", "0000A8C0", "00000000", "00FFFFFF", "0001", "0") +
           route("tun0", "00000000", "0100000A", "00000000", "0001", "900") +
           route("eth0", "00000000", "0101A8C0", "00000000", "0003", "0"),
       "10.0.0.1"},
      {"a zero destination with a mask is not a default route",
       kHeader + route("eth0", "00000000", "0202A8C0", "000000FF") +
           route("eth0", "00000000", "0101A8C0", "00000000"),
       "192.168.1.1"},
      {"a default route without a gateway",
       kHeader + route("ppp0", "00000000", "00000000", "00000000", "0001"), "0.0.0.0"},
      {"last line without a newline",
       kHeader + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", "192.168.1.1"},
      {"no default route", kHeader + route("eth0", "0001A8C0", "00000000", "00FFFFFF"), ""},
      {"header only", kHeader, ""},
      {"empty", "", ""},
      {"a short line fails the lookup",
       kHeader + "eth0\t00000000\t0101A8C0\n" + route("eth0", "00000000", "0101A8C0", "00000000"),
       ""},
      {"a short line after the default fails it too",
       kHeader + route("eth0", "00000000", "0101A8C0", "00000000") + "junk\n", ""},
      {"gateway not hex", kHeader + route("eth0", "00000000", "0101A8CZ", "00000000"), ""},
      {"gateway too short", kHeader + route("eth0", "00000000", "101A8C0", "00000000"), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = parseDefaultGateway(r.table);
    if (r.want.empty()) {
      // The streamed value is read only when the expectation fails, which is just when got holds
      // one; the error text below works the same way round.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, r.want);
    }
  }
}

using testing::tempDir;

TEST(systemGatewayResolver, ReadsTheFileAndFailsWithoutIt) {
  tempDir dir{"discovery-test"};
  std::string file = (dir.path() / "route").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the resolver opens it.
  std::ofstream(file) << kHeader << route("eth0", "00000000", "0101A8C0", "00000000");
  auto got = systemGatewayResolver(file).DefaultGatewayIP();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "192.168.1.1");
  EXPECT_FALSE(
      systemGatewayResolver((dir.path() / "missing").string()).DefaultGatewayIP().has_value());
}

// ---- candidates ---------------------------------------------------------------------

class fakeResolver : public gatewayResolver {
 public:
  // Takes a whole Result, so one fake covers a found gateway, an empty one and a failed lookup.
  explicit fakeResolver(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> DefaultGatewayIP() override { return answer_; }

 private:
  Result<std::string> answer_;
};

// The fields candidateIPs fills in, with a defaulted comparison so that whole lists can be
// compared in one expectation, order included.
struct brief {
  std::string ip;
  std::string source;
  bool recommended;
  bool operator==(const brief&) const = default;
};

std::vector<brief> briefs(const std::vector<scanCandidate>& list) {
  std::vector<brief> out;
  for (const auto& c : list) out.push_back({c.ip, c.source, c.recommended});
  return out;
}

void PrintTo(const brief& b, std::ostream* os) {
  *os << b.ip << "/" << b.source << (b.recommended ? "/rec" : "");
}

TEST(candidateIPs, GatewayFirstThenAddressesInByteOrder) {
  // Addresses sort as text, not as numbers. All three share "192.168.", and the next character
  // puts '1' before '9'; then "98" comes before "99".
  const std::vector<brief> fixed = {
      {"192.168.1.1", "known_ip", false},
      {"192.168.98.1", "known_ip", false},
      {"192.168.99.1", "known_ip", false},
  };
  struct row {
    const char* name;
    std::unique_ptr<gatewayResolver> resolver;
    std::vector<brief> want;
  };
  // Rows are pushed one by one because each owns a unique_ptr, and the elements of an initializer
  // list can only be copied.
  std::vector<row> rows;
  rows.push_back({"no resolver", nullptr, fixed});
  rows.push_back({"lookup fails", std::make_unique<fakeResolver>(fail("no default route")), fixed});
  // A lookup that succeeds with an empty string must count as no gateway, otherwise an entry
  // without an address would be probed.
  rows.push_back({"empty gateway", std::make_unique<fakeResolver>(std::string()), fixed});
  rows.push_back({"gateway replaces the fixed entry",
                  std::make_unique<fakeResolver>(std::string("192.168.1.1")),
                  {{"192.168.1.1", "default_gateway", true},
                   {"192.168.98.1", "known_ip", false},
                   {"192.168.99.1", "known_ip", false}}});
  rows.push_back({"another gateway sorts first",
                  std::make_unique<fakeResolver>(std::string("192.168.99.1")),
                  {{"192.168.99.1", "default_gateway", true},
                   {"192.168.1.1", "known_ip", false},
                   {"192.168.98.1", "known_ip", false}}});
  rows.push_back({"a fourth address",
                  std::make_unique<fakeResolver>(std::string("10.0.0.1")),
                  {{"10.0.0.1", "default_gateway", true}, fixed[0], fixed[1], fixed[2]}});
  rows.push_back({"a default route without a gateway",
                  std::make_unique<fakeResolver>(std::string("0.0.0.0")),
                  {{"0.0.0.0", "default_gateway", true}, fixed[0], fixed[1], fixed[2]}});
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto list = candidateIPs(r.resolver.get());
    EXPECT_EQ(briefs(list), r.want);
    // Building the list contacts no candidate, so the probe fields must still hold their defaults;
    // discoverCandidates fills them later.
    for (const auto& c : list) {
      EXPECT_FALSE(c.sshReachable);
      EXPECT_EQ(c.fingerprintState, "");
      EXPECT_EQ(c.hostKeyFingerprint, "");
    }
  }
}

// ---- classification and recommendation ---------------------------------------------------

class discoverTest : public ::testing::Test {
 protected:
  void SetUp() override { freshStore(); }
  // A new, empty store in a folder of its own.
  void freshStore() {
    // The counter gives folders state-1, state-2 and so on, so pins written for one table row
    // cannot be read by the next.
    auto s = newHelperStateStore((dir_.path() / ("state-" + std::to_string(++stores_))).string(),
                                 std::make_shared<fakes::refusingSecrets>());
    ASSERT_TRUE(s.has_value()) << s.error().message;
    state_ = std::move(*s);
  }
  void pin(const std::string& ip, const std::string& fp) {
    ASSERT_TRUE(state_->upsertTrustedHost(ip, fp));
  }
  // A successful probe that saw a key; the key type stays empty because discovery does not read
  // it.
  static probeResult key(const std::string& fp) { return probeResult{fp, true, {}}; }

  // Declared before state_, and members are destroyed in reverse order, so the store is gone
  // before its folder object.
  tempDir dir_{"discovery-test"};
  int stores_ = 0;
  std::unique_ptr<helperStateStore> state_;
  fakes::scriptedFingerprinter prober_;
};

// Runs one candidate through each fingerprint state in a single scan: new, trusted, mismatch and
// unknown.
TEST_F(discoverTest, ClassifiesEachKeyAgainstItsPin) {
  fakeResolver gateway(std::string("10.0.0.1"));
  prober_.answers = {
      {"10.0.0.1", key("SHA256:gw")},       // no pin: new
      {"192.168.1.1", key("SHA256:one")},   // equal pin: trusted
      {"192.168.98.1", key("SHA256:new")},  // other pin: mismatch
      {"192.168.99.1", fail("ssh handshake: protocol error")},
  };
  pin("192.168.1.1", "SHA256:one");
  pin("192.168.98.1", "SHA256:old");
  pin("192.168.99.1", "SHA256:whatever");

  scanResponse r = discoverCandidates(&gateway, prober_, *state_);

  // Sorting removes the thread order but keeps duplicates, so the comparison also proves that each
  // address was asked exactly once.
  std::vector<std::string> asked = prober_.asked;  // probed at once: in any order
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"10.0.0.1", "192.168.1.1", "192.168.98.1", "192.168.99.1"}));
  // Must be fatal, because the loop below indexes four candidates.
  ASSERT_EQ(r.candidates.size(), 4u);
  struct want {
    const char* ip;
    bool reachable;
    const char* state;
    const char* fp;
    bool recommended;
  };
  // Listed in the order the response must have: the gateway first, then the fixed addresses by
  // their text. The trusted host is not marked recommended, as that flag starts out true for the
  // gateway alone.
  const want wants[] = {
      {"10.0.0.1", true, "new", "SHA256:gw", true},
      {"192.168.1.1", true, "trusted", "SHA256:one", false},
      {"192.168.98.1", true, "mismatch", "SHA256:new", false},
      {"192.168.99.1", false, "unknown", "", false},  // a probe error: not reachable, pin unused
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(wants[i].ip);
    const scanCandidate& c = r.candidates[i];
    EXPECT_EQ(c.ip, wants[i].ip);
    EXPECT_EQ(c.sshReachable, wants[i].reachable);
    EXPECT_EQ(c.fingerprintState, wants[i].state);
    EXPECT_EQ(c.hostKeyFingerprint, wants[i].fp);
    EXPECT_EQ(c.recommended, wants[i].recommended);
  }
  // A key without a pin does not stand in the way: the gateway is "new" and still preferred to the
  // trusted 192.168.1.1.
  EXPECT_EQ(r.recommendedTargetIp, "10.0.0.1");
  // Discovery only reads pins.
  EXPECT_EQ(state_->trustedFingerprint("10.0.0.1"), "");
}

// The gateway here is also a fixed address, so the list has three entries, not four. Its key
// differs from the pin, which clears its flag after the list was sorted.
TEST_F(discoverTest, MismatchedGatewayStaysFirstAndLosesTheRecommendation) {
  fakeResolver gateway(std::string("192.168.1.1"));
  prober_.answers = {
      {"192.168.1.1", key("SHA256:presented")},
      {"192.168.98.1", key("SHA256:other")},
  };
  pin("192.168.1.1", "SHA256:pinned");

  scanResponse r = discoverCandidates(&gateway, prober_, *state_);

  ASSERT_EQ(r.candidates.size(), 3u);
  EXPECT_EQ(r.candidates[0].ip, "192.168.1.1");
  EXPECT_EQ(r.candidates[0].source, "default_gateway");
  EXPECT_EQ(r.candidates[0].fingerprintState, "mismatch");
  EXPECT_FALSE(r.candidates[0].recommended);
  // No candidate is flagged any more, so the first pass finds nothing; the second skips the
  // mismatch and takes the next reachable address.
  EXPECT_EQ(r.recommendedTargetIp, "192.168.98.1");
}

// Each row scripts the probes that answer and the pins, then checks only the chosen address. An
// empty want means that nothing may be suggested.
TEST_F(discoverTest, RecommendationRule) {
  struct row {
    const char* name;
    std::optional<std::string> gateway;
    std::map<std::string, Result<probeResult>> answers;
    std::map<std::string, std::string> pins;
    std::string want;
  };
  // The row with an empty fingerprint has state "unknown" and is still chosen, since the choice
  // asks for reachability and no mismatch, not for a key. In the last row both reachable hosts
  // contradict their pins, so both passes come back empty.
  const row rows[] = {
      {"no gateway: the first reachable fixed address",
       std::nullopt,
       {{"192.168.98.1", key("SHA256:a")}},
       {},
       "192.168.98.1"},
      {"gateway unreachable: the first reachable other",
       std::string("10.0.0.1"),
       {{"192.168.99.1", key("SHA256:a")}},
       {},
       "192.168.99.1"},
      {"reachable but no key (empty fingerprint) still counts",
       std::nullopt,
       {{"192.168.1.1", probeResult{"", true, {}}}},
       {},
       "192.168.1.1"},
      {"nothing reachable", std::string("10.0.0.1"), {}, {}, ""},
      {"every reachable one a mismatch",
       std::string("10.0.0.1"),
       {{"10.0.0.1", key("SHA256:x")}, {"192.168.1.1", key("SHA256:y")}},
       {{"10.0.0.1", "SHA256:p"}, {"192.168.1.1", "SHA256:q"}},
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // SetUp runs once per test, not once per row, so the store has to be replaced here.
    freshStore();
    for (const auto& [ip, fp] : r.pins) pin(ip, fp);
    fakes::scriptedFingerprinter prober;
    prober.answers = r.answers;
    std::unique_ptr<gatewayResolver> resolver;
    // Without a gateway the pointer stays null, which also takes discoverCandidates through its
    // path without a resolver.
    if (r.gateway) resolver = std::make_unique<fakeResolver>(*r.gateway);
    scanResponse got = discoverCandidates(resolver.get(), prober, *state_);
    EXPECT_EQ(got.recommendedTargetIp, r.want);
    // The fixed addresses are listed even when none answers, so a scan without a recommendation
    // still has candidates to show.
    EXPECT_FALSE(got.candidates.empty());
  }
}

// A prober whose probes each wait (up to a bound) until every candidate's probe
// has begun: probes made one after another never see the others begin.
class gatheringProber : public hostFingerprinter {
 public:
  // `expected` must equal the number of candidates in the scan: a higher number makes each probe
  // time out, a lower one lets probes pass before all have begun.
  explicit gatheringProber(std::size_t expected) : expected_(expected) {}
  Result<probeResult> ProbeFingerprint(const std::string& ip) override {
    std::unique_lock lock(mu_);
    ++begun_;
    arrived_.notify_all();
    // Waiting releases the mutex, which lets the other probes enter and raise begun_. The
    // predicate is tested before sleeping, so the last probe to arrive goes straight through. The
    // five-second bound turns a sequential scan into a failed test instead of a hang.
    const bool together =
        arrived_.wait_for(lock, std::chrono::seconds(5), [this] { return begun_ >= expected_; });
    if (!together) return fail("probe of " + ip + " ran alone");
    // Putting the address into the fingerprint lets the test see whether a result landed in the
    // slot of its own candidate.
    return probeResult{"SHA256:" + ip, true, {}};
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  // Guarded by mu_, since the probes run on different threads.
  std::size_t begun_ = 0;
  const std::size_t expected_;
};

TEST_F(discoverTest, ProbesEveryCandidateAtOnceAndKeepsTheirOrder) {
  fakeResolver gateway(std::string("10.0.0.1"));
  gatheringProber prober(4);
  scanResponse r = discoverCandidates(&gateway, prober, *state_);
  ASSERT_EQ(r.candidates.size(), 4u);
  const char* order[] = {"10.0.0.1", "192.168.1.1", "192.168.98.1", "192.168.99.1"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.candidates[i].ip, order[i]);
    // Checks two things at once. A probe that ran alone returns an error and leaves the
    // fingerprint empty, and a result stored under the wrong index would show another address.
    EXPECT_EQ(r.candidates[i].hostKeyFingerprint, std::string("SHA256:") + order[i])
        << "probes ran one after another";
  }
  EXPECT_EQ(r.recommendedTargetIp, "10.0.0.1");
}

}  // namespace
}  // namespace lumora
