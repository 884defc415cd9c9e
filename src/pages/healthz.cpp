// The health answer and the JSON string encoding it uses.

#include <fmt/format.h>

#include <cstdint>

#include "pages/status_pages.h"
#include "util/frozen_texts.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace mailgauge::pages {

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const util::Rune rune = util::DecodeRune(text);
    const char32_t code_point = rune.value;
    const std::size_t length = rune.size;
    if (!rune.valid) {
      out.append("\\ufffd");
      text.remove_prefix(1);
      continue;
    }
    switch (code_point) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      // Safe to embed in HTML: no tag or entity can start inside a string.
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      // Line and paragraph separators end a line in JavaScript source.
      case 0x2028: out.append("\\u2028"); break;
      case 0x2029: out.append("\\u2029"); break;
      default:
        if (code_point < 0x20) {
          util::AppendHexEscape(out, 'u', code_point);
        } else {
          out.append(text.substr(0, length));
        }
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

std::string HealthzBody(std::string_view name) {
  return fmt::format("{{\"status\":{},\"message\":{}}}\n", JsonQuote("ok"),
                     JsonQuote(fmt::format(texts::kHealthzMessage, name)));
}

}  // namespace mailgauge::pages
