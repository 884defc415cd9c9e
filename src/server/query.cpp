#include "server/query.h"

#include <optional>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace mailgauge::server {

namespace {

std::optional<std::string> Unescape(std::string_view text) {
  auto valid = boost::urls::make_pct_string_view(text);
  if (!valid) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  return valid->decode(options);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // ";" once separated pairs too; a pair holding one is ambiguous, so it
    // is dropped rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  for (auto& [k, v] : DecodeQuery(raw_query)) {
    if (k == key) return std::move(v);
  }
  return {};
}

}  // namespace mailgauge::server
