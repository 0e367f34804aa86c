/*
 * Checks shell quoting twice: against the exact text expected, and by letting a real shell read
 * the quoted word back and comparing what it received.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace lumora {
namespace {

// What /bin/sh makes of `word` as printf's argument.
std::string shellEcho(const std::string& word) {
  // The word goes in as it is, so the shell parses it. '%s' adds no newline, and as printf repeats
  // its format for extra arguments, a value split at a blank would come back without that blank.
  const std::string command = "printf '%s' " + word;
  FILE* pipe = popen(command.c_str(), "r");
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
  // An apostrophe closes the quotes, stands in double quotes, and opens them again.
  EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
  for (const std::string value :
       {"", "plain", "it's", "''", "a b\tc", "$(id) `id` $HOME", "x;rm -rf /;\"\\", "line\nbreak",
        "http://192.168.1.2:3000/install/ax3000t-bootstrap.sh"}) {
    EXPECT_EQ(shellEcho(shellQuote(value)), value) << value;
  }
}

}  // namespace
}  // namespace lumora
