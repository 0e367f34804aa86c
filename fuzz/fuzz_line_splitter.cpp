// The line splitter of remote command output. The input is a script of chunks
// fed one after another (a few repeated to about the 1 MiB line limit, so that
// overlong lines occur); the lines that come out must be those of a plain
// reading of the whole stream at once, whatever the chunking:
//   LF ends a line; one CR before it is dropped; a last line without LF is
//   kept, one trailing CR dropped; a line longer than the limit comes out as
//   its first maxLine bytes and the rest of it up to its LF is skipped.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote_command.h"

namespace {

constexpr size_t kLimit = lumora::lineSplitter::maxLine;
// Past this much stream no more chunks are amplified, to keep runs fast.
constexpr size_t kAmplifiedBudget = 2 * kLimit;

// A line by its length and hash: a run may hold a million lines.
using lineDigest = std::pair<size_t, size_t>;
lineDigest digest(std::string_view line) {
  return {line.size(), std::hash<std::string_view>{}(line)};
}

std::string_view expectedLine(std::string_view line) {
  std::string_view content = line;
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  if (content.size() <= kLimit) return content;
  return line.substr(0, kLimit);
}

std::vector<lineDigest> expectedLines(std::string_view stream) {
  std::vector<lineDigest> out;
  for (size_t pos = 0; pos < stream.size();) {
    const size_t lf = stream.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? stream.size() : lf;
    out.push_back(digest(expectedLine(stream.substr(pos, end - pos))));
    pos = end + 1;
  }
  return out;
}

[[noreturn]] void broken(const std::vector<lineDigest>& got, const std::vector<lineDigest>& want,
                         size_t streamSize) {
  std::fprintf(stderr, "line splitter: %zu lines from a stream of %zu bytes, expected %zu\n",
               got.size(), streamSize, want.size());
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i]) {
      std::fprintf(stderr, "first difference at line %zu: %zu bytes, expected %zu\n", i,
                   got[i].first, want[i].first);
      break;
    }
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::string stream;
  std::vector<lineDigest> got;
  lumora::lineSplitter splitter([&got](std::string_view line) { got.push_back(digest(line)); });

  while (input.remaining_bytes() > 0) {
    const uint8_t op = input.ConsumeIntegral<uint8_t>();
    const std::string chunk = input.ConsumeRandomLengthString(64);
    const bool amplify = (op & 0xf0) == 0xf0 && !chunk.empty() &&
                         chunk.find('\n') == std::string::npos && stream.size() < kAmplifiedBudget;
    if (!amplify) {
      stream += chunk;
      splitter.feed(chunk);
      continue;
    }
    // A chunk without LF repeated to about the limit (64 bytes either side),
    // fed in reads of 1..64 KiB as a socket would give them; the chunks
    // around it end the long line.
    const size_t target = kLimit + input.ConsumeIntegralInRange<int>(-64, 64);
    std::string run = chunk;
    while (run.size() * 2 <= target) run.append(run);
    run.append(run, 0, target - run.size());
    const size_t read = 1 + (static_cast<size_t>(op) * 517) % (64 * 1024);
    for (size_t pos = 0; pos < run.size(); pos += read) {
      splitter.feed(std::string_view(run).substr(pos, read));
    }
    stream += run;
  }
  splitter.finish();

  const std::vector<lineDigest> want = expectedLines(stream);
  if (got != want) broken(got, want, stream.size());
  return 0;
}
