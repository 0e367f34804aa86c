// The line splitter of remote command output, with a line limit of 0..64
// bytes taken from the input so that overlong lines, cuts at a CR and lines of
// exactly the limit occur in small inputs. The rest of the input is a script
// of chunks fed one after another, each in one feed or split in two; the
// lines that come out must be those of a plain reading of the whole stream at
// once, whatever the chunking:
//   LF ends a line; one CR before it is dropped; a last line without LF is
//   kept, one trailing CR dropped; a line longer than the limit comes out as
//   its first `limit` bytes and the rest of it up to its LF is skipped.
// So every byte of the stream is in exactly one line, or is a line's LF, its
// one dropped CR, or past the limit of its line; no line is longer than the
// limit. The helper's own limit of 1 MiB is the unit tests' to cover.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/remote_command.h"

namespace {

std::string expectedLine(std::string_view line, size_t limit) {
  std::string_view content = line;
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  if (content.size() <= limit) return std::string(content);
  return std::string(line.substr(0, limit));
}

std::vector<std::string> expectedLines(std::string_view stream, size_t limit) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < stream.size();) {
    const size_t lf = stream.find('\n', pos);
    const size_t end = lf == std::string_view::npos ? stream.size() : lf;
    out.push_back(expectedLine(stream.substr(pos, end - pos), limit));
    pos = end + 1;
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 80)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void broken(const std::vector<std::string>& got, const std::vector<std::string>& want,
                         size_t limit, std::string_view stream) {
  std::fprintf(stderr, "line splitter: limit %zu, stream \"%s\": %zu lines, expected %zu\n", limit,
               printable(stream).c_str(), got.size(), want.size());
  for (size_t i = 0; i < got.size() || i < want.size(); ++i) {
    const std::string g = i < got.size() ? printable(got[i]) : "(none)";
    const std::string w = i < want.size() ? printable(want[i]) : "(none)";
    if (g != w) {
      std::fprintf(stderr, "first difference at line %zu: \"%s\", expected \"%s\"\n", i, g.c_str(),
                   w.c_str());
      break;
    }
  }
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const size_t limit = input.ConsumeIntegralInRange<size_t>(0, 64);
  std::string stream;
  std::vector<std::string> got;
  lumora::lineSplitter splitter(
      [&](std::string_view line) {
        if (line.size() > limit) {
          std::fprintf(stderr, "line splitter: a line of %zu bytes, over the limit of %zu\n",
                       line.size(), limit);
          __builtin_trap();
        }
        got.emplace_back(line);
      },
      limit);

  while (input.remaining_bytes() > 0) {
    const uint8_t at = input.ConsumeIntegral<uint8_t>();
    const std::string chunk = input.ConsumeRandomLengthString(256);
    const size_t split = chunk.empty() ? 0 : at % (chunk.size() + 1);
    const std::string_view view = chunk;
    splitter.feed(view.substr(0, split));
    splitter.feed(view.substr(split));
    stream += chunk;
  }
  splitter.finish();

  const std::vector<std::string> want = expectedLines(stream, limit);
  if (got != want) broken(got, want, limit, stream);
  return 0;
}
