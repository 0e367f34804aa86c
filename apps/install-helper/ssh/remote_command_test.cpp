/*
 * Checks that lineSplitter yields the same lines whether its input comes whole or one byte at a
 * time. Two helpers drive a new splitter through feed and then finish, collecting what the
 * callback receives; the table-driven tests compare both results with the same expected list,
 * first at the default limit and then at small ones. No SSH session is needed, since the splitter
 * takes plain bytes.
 */
#include "ssh/remote_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora {
namespace {

// ---- lines -----------------------------------------------------------------------

std::vector<std::string> splitWhole(std::string_view input, size_t limit = lineSplitter::maxLine) {
  std::vector<std::string> lines;
  // The callback gets a view, so each line is copied into its own string before the callback
  // returns.
  lineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, limit);
  splitter.feed(input);
  splitter.finish();
  return lines;
}

std::vector<std::string> splitByteByByte(std::string_view input,
                                         size_t limit = lineSplitter::maxLine) {
  std::vector<std::string> lines;
  lineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); }, limit);
  // Each view covers only the loop variable, which the next byte overwrites, so the splitter must
  // hold its own copy of an unfinished line. This also parts every CR from its LF.
  for (char c : input) splitter.feed(std::string_view(&c, 1));
  splitter.finish();
  return lines;
}

struct splitCase {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

TEST(LineSplitter, SplitsTheSameWhateverTheChunking) {
  const std::string limit(lineSplitter::maxLine, 'x');
  // A CR just past a full line decides nothing until the next byte: LF makes it a line ending,
  // while "y" makes the line overlong.
  const splitCase cases[] = {
      {"no output", "", {}},
      {"lines with LF", "a\nb\n", {"a", "b"}},
      {"last line without LF is kept", "a\nb", {"a", "b"}},
      {"CR before LF is dropped", "a\r\nb\r\n", {"a", "b"}},
      {"CR at the end of the stream is dropped", "a\r", {"a"}},
      {"a lone CR at the end is an empty last line", "a\n\r", {"a", ""}},
      {"CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"only one CR is dropped", "a\r\r\n", {"a\r"}},
      {"empty lines count", "\n\na\n\nb", {"", "", "a", "", "b"}},
      {"line of exactly the limit is whole", limit + "\r\nnext\n", {limit, "next"}},
      {"last line of exactly the limit is whole", limit, {limit}},
      {"one byte over the limit is cut", limit + "y\nnext\n", {limit, "next"}},
      {"the rest of an overlong line is skipped",
       limit + std::string(5000, 'y') + "\nz",
       {limit, "z"}},
      {"CR beyond the limit not followed by LF still cuts", limit + "\ry\n", {limit}},
      {"an overlong last line gives one line", limit + std::string(70000, 'y'), {limit}},
  };
  for (const splitCase& c : cases) {
    EXPECT_EQ(splitWhole(c.input), c.lines) << c.name << " (one feed)";
    EXPECT_EQ(splitByteByByte(c.input), c.lines) << c.name << " (byte by byte)";
  }
}

// A limit given to the splitter holds as the default one does, down to none.
TEST(LineSplitter, CutsAtAGivenLimit) {
  struct limitCase {
    const char* name;
    size_t limit;
    std::string input;
    std::vector<std::string> lines;
  };
  // With limit 0, "ab\n\nc\r" still gives three lines: "ab" cut to nothing, the empty line, and
  // the unended "c\r" cut to nothing.
  const limitCase cases[] = {
      {"a line of exactly the limit is whole", 4, "abcd\r\nef\n", {"abcd", "ef"}},
      {"a longer line is cut and its rest skipped", 4, "abcdefgh\nij", {"abcd", "ij"}},
      {"a CR past the limit cuts", 3, "abc\rx\nz", {"abc", "z"}},
      {"an overlong last line gives one line", 2, "xyz", {"xy"}},
      {"a limit of one byte", 1, "ab\r\n\r\nc", {"a", "", "c"}},
      {"a limit of none leaves empty lines", 0, "ab\n\nc\r", {"", "", ""}},
  };
  for (const limitCase& c : cases) {
    EXPECT_EQ(splitWhole(c.input, c.limit), c.lines) << c.name << " (one feed)";
    EXPECT_EQ(splitByteByByte(c.input, c.limit), c.lines) << c.name << " (byte by byte)";
  }
}

// ---- shell words and status helpers ----------------------------------------------

}  // namespace
}  // namespace lumora
