/*
 * Reads the extensions out of an EHLO reply and answers lookups by keyword. The first line is
 * dropped as the greeting; each further line is split at its first blank into keyword and
 * parameters.
 */
#include "smtp/extensions.h"

#include <algorithm>

namespace mailgauge::smtp {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Extensions Extensions::FromEhloReply(const Reply& reply) {
  Extensions out;
  std::string_view rest = reply.text;
  std::size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) return out;  // the greeting line alone
  rest.remove_prefix(lf + 1);
  // One more line than there are line feeds, as the last has none after it.
  out.entries_.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n')) + 1);
  while (true) {
    lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    const std::size_t space = line.find(' ');
    const std::string_view keyword = line.substr(0, space);
    const std::string_view parameters =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // A repeated keyword keeps its place but takes the later parameters: "AUTH PLAIN" followed by
    // "AUTH LOGIN" leaves "LOGIN".
    auto same = std::find_if(out.entries_.begin(), out.entries_.end(),
                             [keyword](const auto& entry) { return entry.first == keyword; });
    if (same == out.entries_.end()) {
      out.entries_.emplace_back(std::string(keyword), std::string(parameters));
    } else {
      same->second.assign(parameters);
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return out;
}

bool Extensions::Has(std::string_view keyword) const { return Parameters(keyword) != nullptr; }

// Null means absent; a keyword without parameters gives a pointer to an empty string. The pointer
// leads into entries_, so it must not outlive this object.
const std::string* Extensions::Parameters(std::string_view keyword) const {
  const std::string upper = Upper(keyword);
  for (const auto& [name, parameters] : entries_) {
    if (name == upper) return &parameters;
  }
  return nullptr;
}

}  // namespace mailgauge::smtp
