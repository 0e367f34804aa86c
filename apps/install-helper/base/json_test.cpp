/*
 * Pins down the JSON rules byte by byte: how strings are escaped on the way out, how broken text
 * is mended on the way in, how member names match and how the writer lays out a document. The
 * tests share no state. The table-driven ones print the case's name or input on a failure, so a
 * further case needs only another row.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace lumora {
namespace {

struct escapeCase {
  const char* name;
  // A std::string rather than a char pointer, so the row that starts with a NUL byte, built with
  // an explicit length of 4, keeps all its bytes.
  std::string input;
  std::string expected;
};

TEST(JsonStringRules, EscapesEveryClassOfCharacter) {
  const escapeCase cases[] = {
      {"plain ascii", "abc 123", R"("abc 123")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls lowercase hex", std::string("\x00\x01\x1f\x0b", 4),
       R"("\u0000\u0001\u001f\u000b")"},
      {"delete is plain", "\x7f", "\"\x7f\""},
      {"html characters", "<a href=x>&</a>", R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"cyrillic stays utf-8", "Лог установки", "\"Лог установки\""},
      {"four-byte utf-8 stays", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence", "a\xD0", R"("a\ufffd")"},
      {"overlong encoding", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid byte then valid", "\xFF\xD0\x9B", "\"\\ufffd\xD0\x9B\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::quote(c.input), c.expected) << c.name;
  }
}

TEST(JsonReaderHelpers, BrokenTextReadsAsReplacementCharacters) {
  EXPECT_EQ(json::coerceUTF8("a\xFF\xD0\x9B\xC0z"), "a\xEF\xBF\xBD\xD0\x9B\xEF\xBF\xBDz");
  struct mendCase {
    std::string in, out;
  };
  for (const auto& c :
       {mendCase{R"(["\ud800"])", R"(["\ufffd"])"},
        mendCase{R"(["\udc00\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
        mendCase{R"(["\\ud800", "\ud800\u0041"])", R"(["\\ud800", "\ufffd\u0041"])"},
        mendCase{R"({"\ud800": 1} \ud800)", R"({"\ufffd": 1} \ud800)"}}) {
    EXPECT_EQ(json::mendLoneSurrogates(c.in), c.out) << c.in;
  }
}

TEST(JsonMemberNames, ExactMatchFirstThenTheFoldedForm) {
  struct row {
    const char* key;
    std::string_view want;  // empty: no field
  };
  // The Kelvin literal is split before "ey" because a hex escape takes in every hex digit that
  // follows, and "e" is one.
  const row rows[] = {
      {"targetIp", "targetIp"},
      {"TARGETIP", "targetIp"},
      {"targetip", "targetIp"},
      {"\xE2\x84\xAA"
       "ey",
       "key"},  // KELVIN SIGN folds to "k"
      {"pa\xC5\xBF"
       "sword",
       "password"},             // LONG S folds to "s"
      {"p\xC3\xA1ssword", ""},  // other letters do not fold
      {"TargetIp ", ""},
      {"", ""},
      {"Key", "Key"},  // an exact match beats an earlier folded one
  };
  for (const row& r : rows) {
    // "key" stands before "Key" on purpose: the name "Key" folds to "key", so a single pass that
    // accepted folded matches would return the wrong field.
    EXPECT_EQ(json::matchMember(r.key, {"key", "targetIp", "password", "Key"}), r.want) << r.key;
  }
  EXPECT_TRUE(json::memberIs("INVENTORY", "inventory"));
  EXPECT_FALSE(json::memberIs("inventor", "inventory"));
}

TEST(JsonMemberNames, LenientParseAndStringReads) {
  boost::system::error_code ec;
  // The text holds both kinds of damage: an escaped lone surrogate, mended before parsing, and a
  // raw \xFF byte, which the parser keeps and readString replaces.
  const boost::json::value doc =
      json::parseLenient("{\"a\":\"\\ud800x\xFF\",\"b\":null,\"c\":1}", 4, ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string a, b = "kept", c = "kept";
  EXPECT_TRUE(json::readString(doc.at("a"), a));
  EXPECT_EQ(a, "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_TRUE(json::readString(doc.at("b"), b));
  EXPECT_EQ(b, "kept") << "null leaves the value";
  EXPECT_FALSE(json::readString(doc.at("c"), c));
  EXPECT_EQ(c, "kept");
  (void)json::parseLenient("[[[[[1]]]]]", 4, ec);
  // Five nested arrays against a limit of 4.
  EXPECT_TRUE(ec) << "deeper than the limit";
}

TEST(JsonWriter, CompactAndIndentedForms) {
  auto build = [](json::writer w) {
    w.beginObject();
    w.key("a").beginArray().endArray();
    w.key("b").beginObject().endObject();
    w.key("c").beginArray().string("x").null().boolean(true).endArray();
    w.key("d").beginObject().key("e").boolean(false).endObject();
    w.endObject();
    return w.take();
  };
  EXPECT_EQ(build(json::writer()), R"({"a":[],"b":{},"c":["x",null,true],"d":{"e":false}})");
  // Indenting changes only the white space: empty containers stay on one line and the last line
  // has no newline.
  EXPECT_EQ(build(json::writer(2)),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    \"x\",\n    null,\n    true\n  ],\n"
            "  \"d\": {\n    \"e\": false\n  }\n}");
}

}  // namespace
}  // namespace lumora
