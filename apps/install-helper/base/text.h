// Small text helpers every layer uses: hex digits, the system's error text,
// trimming white space, quoting for the shell.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lumora {

// The low `digits` hex digits of `value`, most significant first, lower case
// unless `upper`.
inline std::string hexDigits(uint64_t value, int digits, bool upper = false) {
  const char* digit = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += digit[(value >> shift) & 0xF];
  return out;
}

// Two lower-case hex digits for each byte of `bytes`.
inline std::string hexBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += hexDigits(b, 2);
  return out;
}

// The system's text for an errno value; with `what`, "what: text".
inline std::string errnoText(int err) { return std::strerror(err); }
inline std::string errnoText(std::string_view what, int err) {
  return std::string(what) + ": " + errnoText(err);
}

// `text` without white space at both ends: ASCII white space and the Unicode
// space characters (NEL, NO-BREAK SPACE, U+2000..U+200A, U+3000 and the like).
std::string_view trimSpace(std::string_view text);

// One shell word that stands for `value`.
std::string shellQuote(std::string_view value);

}  // namespace lumora
