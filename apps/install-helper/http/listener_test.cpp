/*
 * Checks the listener's two free functions, address splitting and the connection cap, without
 * opening a socket. The cap test raises the descriptor limit of the whole test process.
 */
#include "http/listener.h"

#include <gtest/gtest.h>

#include "http/http_server.h"

namespace lumora {
namespace {

TEST(Listener, ListenAddressesSplitOrFailWithTheirReason) {
  // An empty `error` marks an address that must split; otherwise only the message is compared.
  struct addrCase {
    std::string addr;
    std::string host, port, error;
  };
  const addrCase cases[] = {
      {"127.0.0.1:38471", "127.0.0.1", "38471", ""},
      {":8080", "", "8080", ""},
      {"[::1]:0", "::1", "0", ""},
      {"localhost:http", "localhost", "http", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"127.0.0.1:", "", "", "address 127.0.0.1:: missing port number"},
      {"127.0.0.1:65536", "", "", "address 127.0.0.1:65536: invalid port"},
  };
  for (const auto& c : cases) {
    auto split = splitListenAddress(c.addr);
    if (!c.error.empty()) {
      ASSERT_FALSE(split.has_value()) << c.addr;
      EXPECT_EQ(split.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(split.has_value()) << c.addr << ": " << split.error().message;
    EXPECT_EQ(split->first, c.host);
    EXPECT_EQ(split->second, c.port);
  }
}

TEST(Listener, TheConnectionCapLeavesTheReserveToEverythingElse) {
  const size_t soft = raiseDescriptorLimit();
  // A soft limit of 1024 would give 896 here. The expectation needs a limit above 256, since at or
  // below twice the reserve the cap is half the limit instead.
  EXPECT_EQ(connectionCap(16'384, 128), std::min<size_t>(16'384, soft - 128));
  EXPECT_EQ(connectionCap(10, 128), 10u);
}

}  // namespace
}  // namespace lumora
