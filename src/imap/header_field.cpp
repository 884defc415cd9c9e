#include "imap/header_field.h"

namespace mailgauge::imap {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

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
