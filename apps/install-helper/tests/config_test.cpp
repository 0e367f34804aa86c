/*
 * Checks how settings are read from text and the environment: allowed origins, variables with a
 * fallback, and the data directory. The single test changes process-wide variables, so its steps
 * depend on their order, and a HOME that was set is put back at the end.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace lumora {
namespace {

TEST(Configuration, ParseAllowedOriginsAndReadEnv) {
  EXPECT_EQ(parseAllowedOrigins(" https://a.example ,,http://localhost:3000, ,"),
            (std::set<std::string>{"https://a.example", "http://localhost:3000"}));
  EXPECT_TRUE(parseAllowedOrigins(" , ,, ").empty());
  ::setenv("LUMORA_TEST_VAR", " \t ", 1);
  EXPECT_EQ(readEnv("LUMORA_TEST_VAR", "fallback"), "fallback");
  ::setenv("LUMORA_TEST_VAR", " :8080 ", 1);
  EXPECT_EQ(readEnv("LUMORA_TEST_VAR", "fallback"), ":8080");
  ::unsetenv("LUMORA_TEST_VAR");
  EXPECT_EQ(readEnv("LUMORA_TEST_VAR", "fallback"), "fallback");
  const char* home = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may not survive the setenv calls below.
  const std::string savedHome = home ? home : "";
  struct dirCase {
    const char *xdg, *home, *expected;
  };
  // XDG_CONFIG_HOME wins and is normalised; when empty, .config under HOME is used, even for a
  // relative HOME.
  for (const auto& c : {dirCase{"/x//y/./", "/h", "/x/y/lumora-install-helper"},
                        dirCase{"", "/home/u/", "/home/u/.config/lumora-install-helper"},
                        dirCase{"", "relhome", "relhome/.config/lumora-install-helper"}}) {
    ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(defaultDataDir().value_or("error"), c.expected) << c.xdg << " " << c.home;
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(defaultDataDir().has_value());
  if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace lumora
