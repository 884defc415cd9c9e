/*
 * Escapes text for answer bodies, log lines and HTML. Quote and EscapeForLog walk the text rune by
 * rune through DecodeRune and write what must not appear raw with AppendHexEscape, while
 * EscapeHtml works byte by byte. Quote alone consults the table of printable ranges.
 */
#include "util/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "util/utf8.h"

namespace mailgauge::util {

namespace {

struct Range {
  std::uint32_t lo, hi;
};
// IsPrintable searches this by halving, so the ranges must be in ascending order and must not
// overlap.
constexpr Range kPrintable[] = {
#include "util/printable_ranges.inc"
};

}  // namespace

void AppendHexEscape(std::string& out, char letter, std::uint32_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Digits of `value` beyond this width are dropped, so the caller must pick a letter wide enough
  // for it.
  const int digits = letter == 'x' ? 2 : letter == 'u' ? 4 : 8;
  out += '\\';
  out += letter;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

bool IsPrintable(char32_t rune) {
  // Finds the first range that starts above `rune`; only the one before it can contain the rune,
  // and there is none when the search stops at the beginning.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), static_cast<std::uint32_t>(rune),
                             [](std::uint32_t r, const Range& range) { return r < range.lo; });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->hi;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const Rune d = DecodeRune(text);
    std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (!d.valid) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(raw[0]));
      continue;
    }
    const char32_t r = d.value;
    // Must precede the printable test, which would let both characters through unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += raw;
      continue;
    }
    if (IsPrintable(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        AppendHexEscape(out, r < ' ' || r == 0x7F ? 'x' : r < 0x10000 ? 'u' : 'U', r);
    }
  }
  out += '"';
  return out;
}

std::string EscapeForLog(std::string_view text, LogText kind) {
  const bool value = kind == LogText::kValue;
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Rune d = DecodeRune(text);
    std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    const char32_t r = d.value;
    if (!d.valid || r < 0x20 || r == 0x7F) {
      if (r == '\n' && d.valid) {
        out += value ? "\\n" : "\n";
      } else {
        // A valid control character here is a single byte, so raw[0] is all of it. A tab comes out
        // as "\x09", not as "\t" as in Quote.
        AppendHexEscape(out, 'x', static_cast<unsigned char>(raw[0]));
      }
    } else if (r >= 0x80 && r <= 0x9F) {
      // The C1 controls: some terminals act on them.
      AppendHexEscape(out, 'u', r);
    } else if (r == '\\' && value) {
      out += "\\\\";
    } else {
      out += raw;
    }
  }
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input byte is looked at once, so the "&" of a reference written here is not escaped
      // again; text that already holds "&lt;" becomes "&amp;lt;".
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace mailgauge::util
