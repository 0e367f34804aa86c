/*
 * Checks the plain functions around an SSH host key: the verdict on a presented fingerprint, the
 * callback that records one, the dial address and the order in which key algorithms are requested.
 * The tests call them directly with literal values, so no connection is opened. Most cases are
 * tables, and a failure message names the row or the values that broke.
 */
#include "ssh/ssh.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(HostKeyJudgement, NewTrustedOrMismatch) {
  struct row {
    const char* pin;
    const char* presented;
    hostKeyVerdict want;
    const char* text;
  };
  // An empty pin is fresh whatever is presented, even nothing. Once there is a pin, the comparison
  // is exact: a change of letter case or an empty fingerprint is a mismatch.
  const row rows[] = {
      {"", "SHA256:a", hostKeyVerdict::fresh, "new"},
      {"", "", hostKeyVerdict::fresh, "new"},
      {"SHA256:a", "SHA256:a", hostKeyVerdict::trusted, "trusted"},
      {"SHA256:a", "SHA256:A", hostKeyVerdict::mismatch, "mismatch"},
      {"SHA256:a", "", hostKeyVerdict::mismatch, "mismatch"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(judgeHostKey(r.pin, r.presented), r.want) << r.pin << " / " << r.presented;
    // Uses the wanted verdict, not the computed one, so a wrong judgement cannot also upset the
    // wording check.
    EXPECT_EQ(hostKeyVerdictText(r.want), r.text);
  }
}

TEST(captureFingerprintCallback, StoresAndAcceptsEveryKey) {
  std::string seen;
  auto check = captureFingerprintCallback(&seen);
  EXPECT_TRUE(check("SHA256:first").has_value());
  EXPECT_TRUE(check("SHA256:second").has_value());
  // The later key overwrites the earlier one.
  EXPECT_EQ(seen, "SHA256:second");
  EXPECT_TRUE(captureFingerprintCallback(nullptr)("SHA256:x").has_value());
}

TEST(sshAddress, BracketsAnythingWithAColon) {
  EXPECT_EQ(sshAddress("192.168.1.1"), "192.168.1.1:22");
  EXPECT_EQ(sshAddress("router.lan"), "router.lan:22");
  EXPECT_EQ(sshAddress("fe80::1"), "[fe80::1]:22");
  // A port already in the text is not recognised: its colon gets the whole text bracketed and :22
  // is still appended.
  EXPECT_EQ(sshAddress("192.168.1.1:2222"), "[192.168.1.1:2222]:22");
  EXPECT_EQ(sshAddress(" 192.168.1.1"), " 192.168.1.1:22");  // no trimming
}

}  // namespace
// The pinned key's type is asked for first; everything else keeps the
// helper's order, and a try without RSA leaves out every RSA name.
TEST(hostKeyAlgorithmOrder, PutsThePinnedTypeFirst) {
  // Drops the certificate names so that the table can list plain ones only.
  auto plain = [](const std::string& order) {
    std::string out;
    size_t start = 0;
    // The bound includes the size so the last name, which no comma follows, is visited; start then
    // becomes size + 1 and ends the loop.
    while (start <= order.size()) {
      size_t comma = order.find(',', start);
      if (comma == std::string::npos) comma = order.size();
      const std::string name = order.substr(start, comma - start);
      if (name.find("-cert-") == std::string::npos) out += (out.empty() ? "" : ",") + name;
      start = comma + 1;
    }
    return out;
  };
  struct orderCase {
    std::string pinnedType;
    bool withoutRsa;
    std::string plainNames;
  };
  // An ssh-rsa pin moves three names to the front, because the same RSA key can sign under each of
  // them.
  const std::vector<orderCase> cases = {
      {"", false,
       "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512,"
       "ssh-rsa,ssh-dss,ssh-ed25519"},
      {"ssh-rsa", false,
       "rsa-sha2-256,rsa-sha2-512,ssh-rsa,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,"
       "ecdsa-sha2-nistp521,ssh-dss,ssh-ed25519"},
      {"ssh-ed25519", false,
       "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-256,"
       "rsa-sha2-512,ssh-rsa,ssh-dss"},
      {"ssh-ed25519", true,
       "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-dss"},
      {"", true, "ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-dss,ssh-ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinnedType + (c.withoutRsa ? " without RSA" : ""));
    const std::string order = hostKeyAlgorithmOrder(c.pinnedType, c.withoutRsa);
    EXPECT_EQ(plain(order), c.plainNames);
    // Searches the unfiltered order, so an RSA certificate name that plain() would hide fails here
    // too.
    if (c.withoutRsa) EXPECT_EQ(order.find("rsa"), std::string::npos) << order;
  }
}

}  // namespace lumora
