// Reading UTF-8: one decoder for everything that escapes, checks or counts
// text (log lines, YAML files, label values, JSON). Pure functions; any
// thread. Inline: label values are checked on every scrape.
#pragma once

#include <cstddef>
#include <string_view>

namespace mailgauge::util {

// One UTF-8 sequence at the front of a text.
struct Rune {
  char32_t value;    // the code point; 0 when not valid
  std::size_t size;  // bytes taken: the sequence, or 1 for a byte that starts none
  bool valid;
};

// Decodes the sequence at the front of `text`, which must not be empty.
// Overlong forms, surrogates, values above U+10FFFF and truncated or broken
// sequences are not valid; their first byte then stands alone (size 1).
inline Rune DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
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

// The offset of the first byte that is not part of valid UTF-8, or npos.
inline std::size_t FindInvalidUtf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const Rune rune = DecodeRune(text.substr(at));
    if (!rune.valid) return at;
    at += rune.size;
  }
  return std::string_view::npos;
}

inline bool IsValidUtf8(std::string_view text) { return FindInvalidUtf8(text) == std::string_view::npos; }

}  // namespace mailgauge::util
