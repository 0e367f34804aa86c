/*
 * Checks the configuration helpers on literal inputs and compares whole results, down to the exact
 * text of the warnings. The first test works through variables of its own process: it sets one,
 * calls the helper, then changes it again, so its steps depend on their order. The second passes
 * its lists in directly and needs no environment.
 */
#include "state/config.h"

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
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string savedHome = home ? home : "";
  struct dirCase {
    const char *xdg, *home, *expected;
  };
  // The path is tidied as text: "/x//y/./" loses its doubled slash and its "." part. An empty
  // XDG_CONFIG_HOME counts as unset, and a relative HOME stays relative.
  for (const auto& c : {dirCase{"/x//y/./", "/h", "/x/y/lumora-install-helper"},
                        dirCase{"", "/home/u/", "/home/u/.config/lumora-install-helper"},
                        dirCase{"", "relhome", "relhome/.config/lumora-install-helper"}}) {
    ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    ::setenv("HOME", c.home, 1);
    EXPECT_EQ(defaultDataDir().value_or("error"), c.expected) << c.xdg << " " << c.home;
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no directory to derive, which is an error rather than a
  // guess.
  EXPECT_FALSE(defaultDataDir().has_value());
  if (!savedHome.empty()) ::setenv("HOME", savedHome.c_str(), 1);
}

TEST(Configuration, OriginListWarningsNameEveryItemThatCanNeverMatch) {
  // Empty items, which parseAllowedOrigins drops silently, are reported here one by one: the two
  // commas of ",," separate three items and give three warnings.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"https://panel.lumora.app,http://localhost:3000", {}},
      {"https://x.example/",
       {"the allowed origin \"https://x.example/\" ends in \"/\", which no browser sends: no "
        "page from it is answered"}},
      {"*",
       {"the allowed origin \"*\" is a wildcard, which is compared as text and matches no page: "
        "no page from it is answered"}},
      {"https://a.example, ,https://b.example/panel",
       {"the allowed origin \"\" is empty: no page from it is answered",
        "the allowed origin \"https://b.example/panel\" has a path, which no browser sends: no "
        "page from it is answered"}},
      {",,",
       {"the allowed origin \"\" is empty: no page from it is answered",
        "the allowed origin \"\" is empty: no page from it is answered",
        "the allowed origin \"\" is empty: no page from it is answered"}},
      {"panel.lumora.app",
       {"the allowed origin \"panel.lumora.app\" has no scheme (http:// or https://): no page "
        "from it is answered"}},
  };
  for (const auto& [list, want] : cases) EXPECT_EQ(originListWarnings(list), want) << list;
}

}  // namespace
}  // namespace lumora
