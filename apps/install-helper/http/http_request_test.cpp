/*
 * Checks target splitting and the query and header lookups directly on strings and a hand-built
 * record, with no server involved. The record sets no lookup function, so header() searches its
 * own list here.
 */
#include "http/http_request.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

// Covers escaped slashes, absolute targets with and without a path, and three refusals: a
// non-path, a truncated escape and one with non-hex digits.
TEST(HttpRequest, TargetsSplitIntoDecodedPathAndRawQuery) {
  struct targetCase {
    std::string target;
    bool ok;
    std::string path, query;
  };
  const targetCase cases[] = {
      {"/events/abc?token=a%20b", true, "/events/abc", "token=a%20b"},
      {"/a%2Fb%20c", true, "/a/b c", ""},
      {"http://127.0.0.1:38471/health?x", true, "/health", "x"},
      {"https://host", true, "/", ""},
      {"*", false, "", ""},
      {"/bad%2", false, "", ""},
      {"/bad%zz", false, "", ""},
  };
  for (const auto& c : cases) {
    auto split = splitTarget(c.target);
    ASSERT_EQ(split.has_value(), c.ok) << c.target;
    // A refused target holds no pair to compare.
    if (!c.ok) continue;
    EXPECT_EQ(split->first, c.path) << c.target;
    EXPECT_EQ(split->second, c.query) << c.target;
  }
}

TEST(HttpRequest, QueryValuesAndHeadersAreFoundAsBrowsersSendThem) {
  httpRequest r;
  // The first "token" wins and its "+" decodes to a space, while "%zz" voids its pair and "flag"
  // has no value.
  r.rawQuery = "a=1;b=2&token=%20x+y&token=second&bad=%zz&=empty&flag";
  r.headers = {{"Origin", "http://localhost:3000"}, {"origin", "second"}};
  EXPECT_EQ(r.queryValue("token"), " x y");
  EXPECT_EQ(r.queryValue("a"), "");  // a pair holding ";" is skipped
  EXPECT_EQ(r.queryValue("bad"), "");
  EXPECT_EQ(r.queryValue("flag"), "");
  EXPECT_EQ(r.header("ORIGIN"), "http://localhost:3000");
  EXPECT_EQ(r.header("Referer"), "");
}

}  // namespace
}  // namespace lumora
