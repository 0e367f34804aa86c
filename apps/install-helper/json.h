// The helper's own JSON writer. Every JSON text the helper sends or stores goes
// through it, so that strings are escaped the same way everywhere:
// \" \\ \b \f \n \r \t, other controls as \u00xx (lowercase hex), < > & as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd,
// everything else (Cyrillic included) as plain UTF-8.
#pragma once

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
