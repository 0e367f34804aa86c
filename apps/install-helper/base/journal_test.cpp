// The journal edge against a real systemd-journald of the test's own
// (journal_session.sh); run by the plain unit-test discovery the tests that
// need it skip themselves.
#include "base/journal.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace lumora {
namespace {

// The helper's entries, oldest first, as journalctl reads them back.
std::vector<boost::json::object> entries(const std::string& dir) {
  // `dir` is put between single quotes for the shell, so it must not contain one itself.
  const std::string command =
      "journalctl -q --no-pager -o json -D '" + dir + "' SYSLOG_IDENTIFIER=lumora-install-helper";
  std::vector<boost::json::object> out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string text;
  char buf[4096];
  // The whole output is gathered before it is split, since an entry's line can straddle two reads
  // of 4096 bytes.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
  ::pclose(pipe);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    boost::json::error_code ec;
    auto v = boost::json::parse(std::string_view(text).substr(pos, end - pos), ec);
    // A line that does not parse is dropped, so the callers count complete entries only.
    if (!ec && v.is_object()) out.push_back(v.as_object());
    pos = end + 1;
  }
  return out;
}

// A field that is there but is not a string, such as the number array journalctl writes for binary
// data, also reads as "<absent>".
std::string fieldOf(const boost::json::object& e, const char* name) {
  const auto* v = e.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string("<absent>");
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the directory, so that its text becomes the reason shown for the skip.
    if (const char* why = std::getenv("LUMORA_TEST_JOURNAL_MISSING")) GTEST_SKIP() << why;
    const char* dir = std::getenv("LUMORA_TEST_JOURNAL_DIR");
    if (dir == nullptr) GTEST_SKIP() << "run by journal_session.sh";
    dir_ = dir;
  }
  // Waits (bounded) until `count` entries of the helper are readable.
  std::vector<boost::json::object> waitFor(size_t count) {
    std::vector<boost::json::object> got;
    // Up to 100 reads with 50 ms between them, so about 5 s plus the time journalctl takes. When
    // they run out, the last result is returned however short, which is why the test asserts the
    // size before it indexes.
    for (int i = 0; i < 100 && (got = entries(dir_)).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return got;
  }
  std::string dir_;
};

TEST_F(JournalTest, AnEntryCarriesItsMessagePriorityAndFields) {
  // Without the socket `send` returns silently, and the test would only fail after the full wait
  // below.
  ASSERT_TRUE(journal::reachable());
  journal::send(journal::priority::warning, "install ended: auth_failed",
                {{"SESSION_ID", "s-1"},
                 {"STAGE", "ssh authenticated"},
                 {"CODE", "auth_failed"},
                 {"TARGET", ""},
                 {"DETAIL", "two\nlines"}});
  const auto got = waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  const auto& e = got[0];
  EXPECT_EQ(fieldOf(e, "MESSAGE"), "install ended: auth_failed");
  EXPECT_EQ(fieldOf(e, "PRIORITY"), "4");
  EXPECT_EQ(fieldOf(e, "LUMORA_SESSION_ID"), "s-1");
  EXPECT_EQ(fieldOf(e, "LUMORA_STAGE"), "ssh authenticated");
  EXPECT_EQ(fieldOf(e, "LUMORA_CODE"), "auth_failed");
  EXPECT_EQ(fieldOf(e, "LUMORA_TARGET"), "<absent>") << "empty values are left out";
  // The line break survives because each item is passed with its length.
  EXPECT_EQ(fieldOf(e, "LUMORA_DETAIL"), "two\nlines");
}

TEST(JournalRateLimit, LetsABurstThroughThenSaysHowManyWereHeldBack) {
  journal::rateLimit limit(3, std::chrono::seconds(1));
  // Starts at -1 so that the 0 expected below must have been written by `admit`.
  int held = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(limit.admit(&held)) << i;
    EXPECT_EQ(held, 0);
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.admit(&held));
  // The next window's first event carries the count of the ones held back.
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  ASSERT_TRUE(limit.admit(&held));
  EXPECT_EQ(held, 5);
  ASSERT_TRUE(limit.admit(&held));
  // The count of 5 was handed over once and cleared, so the next event in the same window reports
  // none.
  EXPECT_EQ(held, 0);
}

}  // namespace
}  // namespace lumora
