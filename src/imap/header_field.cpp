#include "imap/header_field.h"

#include "util/ascii.h"

namespace mailgauge::imap {
namespace {

using ascii::EqualsNoCase;
using ascii::IsBlank;
using ascii::TrimBlanks;

// The next line of `rest` without its line break; `rest` moves past it.
std::string_view NextLine(std::string_view& rest) {
  const std::size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> HeaderValue(std::string_view header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::string_view line = NextLine(rest);
    if (line.empty()) break;  // the end of the header
    const std::size_t colon = line.find(':');
    // A continuation line without its field, or a line that is no field.
    if (IsBlank(line.front()) || colon == std::string_view::npos) continue;
    // Obsolete syntax allows blanks between the name and the colon.
    if (!EqualsNoCase(TrimBlanks(line.substr(0, colon)), name)) continue;
    std::string value(line.substr(colon + 1));
    while (!rest.empty() && IsBlank(rest.front())) value.append(NextLine(rest));
    return std::string(TrimBlanks(value));
  }
  return std::nullopt;
}

}  // namespace mailgauge::imap
