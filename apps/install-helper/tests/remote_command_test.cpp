/*
 * Checks that lineSplitter turns a stream of bytes into the same lines however the bytes are
 * divided into feeds. Each row of one table runs through two helpers, one feeding the whole input
 * and one a single byte at a time, and both must give the row's lines.
 */
#include "remote_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumora {
namespace {

// ---- lines -----------------------------------------------------------------------

std::vector<std::string> splitWhole(std::string_view input) {
  std::vector<std::string> lines;
  lineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  splitter.feed(input);
  splitter.finish();
  return lines;
}

std::vector<std::string> splitByteByByte(std::string_view input) {
  std::vector<std::string> lines;
  lineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  // Each view points at the loop variable, whose byte changes on the next pass, so a half-built
  // line must hold its own copy of the bytes.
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
  // Built from maxLine itself, so the rows stay on the boundary if the limit changes. In limit +
  // "\r\nnext\n" the CR is byte maxLine + 1: whether it is overflow or part of the line ending is
  // known only from the byte after it.
  const std::string limit(lineSplitter::maxLine, 'x');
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

// ---- shell words and status helpers ----------------------------------------------

}  // namespace
}  // namespace lumora
