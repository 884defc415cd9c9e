#include "cli/quote.h"

#include <cstdint>
#include <cstdio>

namespace mailgauge::cli::detail {
namespace {

// Decodes one UTF-8 sequence at the start of `text`. Returns its length and
// sets `rune`, or returns 0 when the bytes are not a valid, shortest-form
// encoding of a scalar value.
std::size_t DecodeRune(std::string_view text, char32_t& rune) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  rune = value;
  return length;
}

// Characters beyond ASCII that do not show as themselves: C1 controls,
// separators other than the plain blank, invisible format characters,
// private use and non-characters.
bool IsInvisible(char32_t rune) {
  if (rune < 0xA0) return true;  // C1 controls
  if (rune == 0xA0 || rune == 0xAD || rune == 0x1680 || rune == 0x180E) return true;
  if (rune >= 0x2000 && rune <= 0x200F) return true;
  if (rune >= 0x2028 && rune <= 0x202F) return true;
  if (rune >= 0x205F && rune <= 0x206F) return true;
  if (rune == 0x3000 || rune == 0xFEFF) return true;
  if (rune >= 0xE000 && rune <= 0xF8FF) return true;
  if (rune >= 0xFFF9 && rune <= 0xFFFB) return true;
  if ((rune & 0xFFFE) == 0xFFFE) return true;  // U+xxFFFE and U+xxFFFF
  if (rune >= 0xFDD0 && rune <= 0xFDEF) return true;
  if (rune >= 0xF0000) return true;  // supplementary private use
  return false;
}

void AppendHex(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHex(out, "\\x%02x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t length = DecodeRune(text.substr(i), rune);
    if (length == 0) {
      AppendHex(out, "\\x%02x", c);
      ++i;
    } else if (IsInvisible(rune)) {
      AppendHex(out, rune > 0xFFFF ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(rune));
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
  return out;
}

}  // namespace mailgauge::cli::detail
