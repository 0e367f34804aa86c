/*
 * Runs `originOfHead` over literal request heads, with no connection involved: letter case,
 * surrounding blanks, a cut-off value, and text outside the header lines.
 */
#include "http/refusal.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

TEST(RefusalTest, TheOriginIsReadFromAWholeHeaderLineOnly) {
  // An empty `origin` means none may be reported. "X-Origin" yields none because the name must
  // begin its line.
  struct {
    std::string_view head, origin;
  } cases[] = {
      {"GET /health HTTP/1.1\r\nOrigin: https://a.example\r\n\r\n", "https://a.example"},
      {"GET / HTTP/1.1\r\nHost: x\r\nORIGIN:\t https://b.example \r\n\r\n", "https://b.example"},
      {"GET / HTTP/1.1\r\nX-Origin: https://c.example\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nOrigin: https://cut.exa", ""},  // may go on: not known yet
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nOrigin: https://body.example\r\n", ""},
      {"Origin: https://first-line.example\r\n\r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(originOfHead(c.head), c.origin) << c.head;
}

}  // namespace
}  // namespace lumora
