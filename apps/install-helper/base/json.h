// The helper's own JSON writer. Every JSON text the helper sends or stores goes
// through it, so that strings are escaped the same way everywhere:
// \" \\ \b \f \n \r \t, other controls as \u00xx (lowercase hex), < > & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd,
// everything else (Cyrillic included) as plain UTF-8.
//
// Its reading half is the one set-up for documents that come from outside
// (requests, the state file, the router's status document): lenient about
// broken text, and one rule for matching member names.
#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::json {

// Appends `value` as a quoted JSON string.
void appendString(std::string& out, std::string_view value);

// Returns `value` as a quoted JSON string.
std::string quote(std::string_view value);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string coerceUTF8(std::string_view text);

// JSON text with every escaped lone surrogate (a \ud800-\udfff escape that is
// not half of a pair) inside a string replaced by \ufffd, so that a reader
// that refuses them reads U+FFFD, as for any other broken text.
std::string mendLoneSurrogates(std::string_view text);

// ---- reading ---------------------------------------------------------------

// The reader settings for outside text: invalid UTF-8 inside strings is kept
// (and read as U+FFFD by readString), nesting up to `maxDepth`. Feed it text
// that went through mendLoneSurrogates.
boost::json::parse_options lenientOptions(std::size_t maxDepth);

// Parses one whole JSON text: invalid UTF-8 inside strings is kept (and read
// as U+FFFD by readString), escaped lone surrogates read as U+FFFD, nesting up
// to `maxDepth`. `memory` as for boost::json::parse.
boost::json::value parseLenient(std::string_view text, std::size_t maxDepth,
                                boost::system::error_code& ec,
                                boost::json::storage_ptr memory = {});

// A member name folded for matching: ASCII letters to lower case, and the two
// non-ASCII letters that fold onto ASCII ones, U+212A KELVIN SIGN to "k" and
// U+017F LATIN SMALL LETTER LONG S to "s".
std::string foldKey(std::string_view key);

// The field of `fields` that the member name `key` stands for: an exact match
// first, else the first whose folded form equals the key's; empty when none.
std::string_view matchMember(std::string_view key, std::initializer_list<std::string_view> fields);

// Whether the member name `key` stands for `field` (exactly, or folded).
bool memberIs(std::string_view key, std::string_view field);

// Reads a string value into `out` as valid UTF-8 (broken bytes as U+FFFD); a
// null leaves `out` as it is. False when `v` is neither.
bool readString(const boost::json::value& v, std::string& out);

// Builds one JSON document, either compact (indent 0) or indented with `indent`
// spaces per level, one member or element per line, a blank after each colon,
// "[]" and "{}" for empty containers and no newline at the end.
class writer {
 public:
  explicit writer(int indent = 0) : indent_(indent) {}

  writer& beginObject();
  writer& endObject();
  writer& beginArray();
  writer& endArray();
  writer& key(std::string_view name);
  writer& string(std::string_view value);
  writer& boolean(bool value);
  writer& null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct level {
    bool empty = true;
  };
  void beforeValue();
  void open(char bracket);
  void close(char bracket);
  void newline();

  int indent_;
  std::string out_;
  std::vector<level> levels_;
  bool afterKey_ = false;
};

}  // namespace lumora::json
