/*
 * Writes JSON text and reads JSON leniently. On the way out, the writer adds commas and
 * indentation from its stack of open levels, and keys and strings pass through one escaping
 * routine that also replaces invalid UTF-8. On the way in, lone surrogate escapes are mended in
 * the raw text before Boost parses it, and invalid bytes are replaced when a string is read from
 * the parsed value. Member names are compared exactly first, then without regard to case. The
 * writer does not check its call order: begins and ends must pair up, and inside an object each
 * value needs a key before it.
 */
#include "base/json.h"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdint>

#include "base/text.h"

namespace lumora::json {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first
// byte does not begin one (overlong forms, surrogates and values past U+10FFFF
// are invalid).
size_t validSequenceLength(std::string_view s, char32_t& cp) {
  // `s` must not be empty, since its first byte is read unchecked; both callers loop only while
  // bytes remain.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // `min` catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 where two-byte sequences
  // start.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  out += hexDigits(value, 4);
}

}  // namespace

void appendString(std::string& out, std::string_view value) {
  out += '"';
  size_t i = 0;
  while (i < value.size()) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t len = validSequenceLength(value.substr(i), cp);
      if (len == 0) {
        out += "\\ufffd";
        // Only one byte is skipped, so decoding resumes at the very next one: a cut-off E2 82 at
        // the end gives two replacements.
        ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // JSON allows these two line separators raw, but older JavaScript ends a line at them
        // inside a string literal.
        appendUnicodeEscape(out, static_cast<unsigned>(cp));
        i += len;
      } else {
        out.append(value.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Valid raw in JSON, but escaped so that output placed in an HTML page holds no markup
      // characters.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          appendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string coerceUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t len = validSequenceLength(text.substr(i), cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// The code unit of a "\uXXXX" escape at `pos`, or -1.
long escapedUnit(std::string_view text, size_t pos) {
  // The length test comes first because the caller may ask for a position past the end, when it
  // looks for the second half of a pair.
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(long u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// Runs on the raw text because Boost's parser refuses an escaped surrogate without its partner,
// which would fail the whole document.
std::string mendLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      out += c;
      ++i;
      continue;
    }
    const long unit = escapedUnit(text, i);
    if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
      out.append(text.substr(i, 12));
      i += 12;
    } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(text.substr(i, std::min<size_t>(2, text.size() - i)));  // any other escape
      i += 2;
    }
  }
  return out;
}

boost::json::parse_options lenientOptions(std::size_t maxDepth) {
  boost::json::parse_options options;
  options.max_depth = maxDepth;
  // Invalid bytes pass the parser and stay in the parsed value; `readString` replaces them, direct
  // access does not.
  options.allow_invalid_utf8 = true;
  return options;
}

boost::json::value parseLenient(std::string_view text, std::size_t maxDepth,
                                boost::system::error_code& ec, boost::json::storage_ptr memory) {
  return boost::json::parse(mendLoneSurrogates(text), ec, std::move(memory),
                            lenientOptions(maxDepth));
}

std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    // The Kelvin sign and, below, the long s are the characters outside ASCII that Unicode case
    // folding turns into ASCII letters.
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 2;
    } else {
      const char c = key[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// All exact comparisons come before any folded one: with fields "ID" and "id", the key "id" yields
// "id" although "ID" is listed first. The result is a view of the field's text, not the key's, and
// is empty when nothing matches.
std::string_view matchMember(std::string_view key, std::initializer_list<std::string_view> fields) {
  for (std::string_view f : fields) {
    if (key == f) return f;
  }
  const std::string folded = foldKey(key);
  for (std::string_view f : fields) {
    if (folded == foldKey(f)) return f;
  }
  return {};
}

bool memberIs(std::string_view key, std::string_view field) {
  return !matchMember(key, {field}).empty();
}

bool readString(const boost::json::value& v, std::string& out) {
  // Null counts as success but leaves `out` as it was, so a default set by the caller stays.
  if (v.is_null()) return true;
  const auto* s = v.if_string();
  if (s == nullptr) return false;
  out = coerceUTF8(*s);
  return true;
}

std::string quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  appendString(out, value);
  return out;
}

void writer::newline() {
  if (indent_ == 0) return;
  out_ += '\n';
  out_.append(levels_.size() * static_cast<size_t>(indent_), ' ');
}

void writer::beforeValue() {
  // The key before this value already wrote the comma and the indentation.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) out_ += ',';
  levels_.back().empty = false;
  newline();
}

void writer::open(char bracket) {
  beforeValue();
  out_ += bracket;
  levels_.push_back({});
}

void writer::close(char bracket) {
  const bool wasEmpty = levels_.back().empty;
  // Popped before the line break, so the bracket is indented like the line that opened it. An
  // empty container stays on one line, as {} or [].
  levels_.pop_back();
  if (!wasEmpty) newline();
  out_ += bracket;
}

writer& writer::beginObject() {
  open('{');
  return *this;
}
writer& writer::endObject() {
  close('}');
  return *this;
}
writer& writer::beginArray() {
  open('[');
  return *this;
}
writer& writer::endArray() {
  close(']');
  return *this;
}

writer& writer::key(std::string_view name) {
  // The key takes the element's place in the list, and `afterKey_` then lets its value follow
  // directly: without indentation, two members come out as {"a":true,"b":null}.
  beforeValue();
  appendString(out_, name);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

writer& writer::string(std::string_view value) {
  beforeValue();
  appendString(out_, value);
  return *this;
}

writer& writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

writer& writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

}  // namespace lumora::json
