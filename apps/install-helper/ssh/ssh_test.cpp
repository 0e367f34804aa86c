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
  const row rows[] = {
      {"", "SHA256:a", hostKeyVerdict::fresh, "new"},
      {"", "", hostKeyVerdict::fresh, "new"},
      {"SHA256:a", "SHA256:a", hostKeyVerdict::trusted, "trusted"},
      {"SHA256:a", "SHA256:A", hostKeyVerdict::mismatch, "mismatch"},
      {"SHA256:a", "", hostKeyVerdict::mismatch, "mismatch"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(judgeHostKey(r.pin, r.presented), r.want) << r.pin << " / " << r.presented;
    EXPECT_EQ(hostKeyVerdictText(r.want), r.text);
  }
}

TEST(captureFingerprintCallback, StoresAndAcceptsEveryKey) {
  std::string seen;
  auto check = captureFingerprintCallback(&seen);
  EXPECT_TRUE(check("SHA256:first").has_value());
  EXPECT_TRUE(check("SHA256:second").has_value());
  EXPECT_EQ(seen, "SHA256:second");
  EXPECT_TRUE(captureFingerprintCallback(nullptr)("SHA256:x").has_value());
}

TEST(sshAddress, BracketsAnythingWithAColon) {
  EXPECT_EQ(sshAddress("192.168.1.1"), "192.168.1.1:22");
  EXPECT_EQ(sshAddress("router.lan"), "router.lan:22");
  EXPECT_EQ(sshAddress("fe80::1"), "[fe80::1]:22");
  EXPECT_EQ(sshAddress("192.168.1.1:2222"), "[192.168.1.1:2222]:22");
  EXPECT_EQ(sshAddress(" 192.168.1.1"), " 192.168.1.1:22");  // no trimming
}

}  // namespace
}  // namespace lumora
