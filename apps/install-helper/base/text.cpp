#include "base/text.h"

namespace lumora {

namespace {

// White space beyond ASCII, as UTF-8: NEL, NO-BREAK SPACE, OGHAM SPACE MARK,
// U+2000..U+200A, LINE and PARAGRAPH SEPARATOR, U+202F, U+205F, U+3000.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character at the front (back) of s; 0 if none.
size_t spaceAtFront(std::string_view s) {
  if (isAsciiSpace(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t spaceAtBack(std::string_view s) {
  if (isAsciiSpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string_view trimSpace(std::string_view s) {
  for (size_t n; !s.empty() && (n = spaceAtFront(s)) > 0;) s.remove_prefix(n);
  for (size_t n; !s.empty() && (n = spaceAtBack(s)) > 0;) s.remove_suffix(n);
  return s;
}

}  // namespace lumora
