#include "smtp/extensions.h"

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
  while (true) {
    lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      out.entries_[std::string(line)] = std::string();
    } else {
      out.entries_[std::string(line.substr(0, space))] = std::string(line.substr(space + 1));
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return out;
}

bool Extensions::Has(std::string_view keyword) const { return Parameters(keyword) != nullptr; }

const std::string* Extensions::Parameters(std::string_view keyword) const {
  const auto it = entries_.find(Upper(keyword));
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace mailgauge::smtp
