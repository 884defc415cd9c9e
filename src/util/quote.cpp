#include "util/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace mailgauge::util {

namespace {

struct Range {
  std::uint32_t lo, hi;
};
constexpr Range kPrintable[] = {
#include "util/printable_ranges.inc"
};

// One UTF-8 sequence at the front of `text`: the rune and its length, or
// length 1 and no rune for a byte that does not start a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
struct Decoded {
  char32_t rune;
  std::size_t size;
  bool valid;
};

Decoded DecodeRune(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size;
  char32_t rune;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (text.size() < size) return {0, 1, false};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 1, false};
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 1, false};
  return {rune, size, true};
}

}  // namespace

bool IsPrintable(char32_t rune) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), static_cast<std::uint32_t>(rune),
                             [](std::uint32_t r, const Range& range) { return r < range.lo; });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->hi;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Decoded d = DecodeRune(text);
    std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(raw[0]));
      continue;
    }
    char32_t r = d.rune;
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
        if (r < ' ' || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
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
    Decoded d = DecodeRune(text);
    std::string_view raw = text.substr(0, d.size);
    text.remove_prefix(d.size);
    const char32_t r = d.rune;
    if (!d.valid || r < 0x20 || r == 0x7F) {
      if (r == '\n' && d.valid) {
        out += value ? "\\n" : "\n";
      } else {
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(raw[0]));
      }
    } else if (r >= 0x80 && r <= 0x9F) {
      // The C1 controls: some terminals act on them.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else if (r == '\\' && value) {
      out += "\\\\";
    } else {
      out += raw;
    }
  }
  return out;
}

}  // namespace mailgauge::util
