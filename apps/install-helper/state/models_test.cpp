/*
 * Pins down the exact text of instants and event JSON, and which time strings the parser refuses.
 * The JSON cases compare whole strings, so a change in member order, spacing or escaping fails
 * them as surely as a wrong value.
 */
#include "state/models.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lumora {
namespace {

TEST(Instants, FormatDropsTrailingZerosAndParsesOffsets) {
  using namespace std::chrono;
  const instant base = sys_days{2026y / May / 1} + 8h + 30min;
  EXPECT_EQ(formatInstant(base), "2026-05-01T08:30:00Z");
  EXPECT_EQ(formatInstant(base + 250ms), "2026-05-01T08:30:00.25Z");
  EXPECT_EQ(formatInstant(base + 1ns), "2026-05-01T08:30:00.000000001Z");

  EXPECT_EQ(parseInstant("2026-05-01T10:30:00.25+02:00").value(), base + 250ms);
  EXPECT_EQ(parseInstant("2026-05-01T08:30:00Z").value(), base);
  // Among these are a missing zone, a dot without digits, an offset without its colon and trailing
  // text. The last two have years in range as written but leave it in UTC: one rolls into 2262,
  // the other back into 1677.
  for (const char* bad :
       {"", "2026-05-01", "2026-05-01T08:30:00", "2026-13-01T08:30:00Z", "2026-05-01T08:30:00.Z",
        "2026-05-01T08:30:00+0200", "x2026-05-01T08:30:00Z", "2026-05-01T08:30:00Zjunk",
        "2026-02-30T08:30:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
        "2261-12-31T23:59:59-23:59", "1678-01-01T00:00:00+00:01"}) {
    EXPECT_FALSE(parseInstant(bad).has_value()) << bad;
  }
  // The fraction is cut, not rounded: 999 ms still prints as second 00.
  EXPECT_EQ(formatEventTimestamp(system_clock::time_point(base + 999ms)), "2026-05-01T08:30:00Z");
}

TEST(EventJson, OptionalMembersAreLeftOutWhenEmpty) {
  installEvent bare{
      "router found", "success", "line1\nline2 <b>", "2026-05-01T08:30:00Z", "", {}, ""};
  EXPECT_EQ(
      toJSON(bare),
      R"({"stage":"router found","state":"success","message":"line1\nline2 \u003cb\u003e","timestamp":"2026-05-01T08:30:00Z"})");

  // The first item has empty details and the second does not, so omission is checked for each item
  // separately.
  installEvent full{"controller running",
                    "failure",
                    "m",
                    "t",
                    "chunk",
                    {{"controller-package", "l", "failure", ""},
                     {"controller-service", "s", "success", "running"}},
                    "verification_failed"};
  EXPECT_EQ(
      toJSON(full),
      R"({"stage":"controller running","state":"failure","message":"m","timestamp":"t","copyableLogChunk":"chunk",)"
      R"("checklistDelta":[{"id":"controller-package","label":"l","status":"failure"},)"
      R"({"id":"controller-service","label":"s","status":"success","details":"running"}],"code":"verification_failed"})");
}

}  // namespace
}  // namespace lumora
