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

namespace {

// Calls `visit(raw_key, raw_value)` for each pair that is not dropped
// outright (empty, or holding a ";"), in order, until it returns true.
template <typename Visit>
void ForEachRawPair(std::string_view raw_query, Visit visit) {
  while (!raw_query.empty()) {
    std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // ";" once separated pairs too; a pair holding one is ambiguous, so it
    // is dropped rather than guessed at.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    if (visit(pair.substr(0, eq), eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1))) return;
  }
}

// Most keys and values hold nothing to decode.
std::optional<std::string> Decode(std::string_view text) {
  if (text.find_first_of("%+") == std::string_view::npos) return std::string(text);
  return Unescape(text);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  ForEachRawPair(raw_query, [&](std::string_view raw_key, std::string_view raw_value) {
    auto key = Decode(raw_key);
    auto value = Decode(raw_value);
    if (key && value) pairs.emplace_back(std::move(*key), std::move(*value));
    return false;
  });
  return pairs;
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  // The first decodable pair with this key; nothing else is decoded.
  std::string found;
  ForEachRawPair(raw_query, [&](std::string_view raw_key, std::string_view raw_value) {
    auto decoded_key = Decode(raw_key);
    if (!decoded_key || *decoded_key != key) return false;
    auto value = Decode(raw_value);
    if (!value) return false;  // undecodable: skipped, a later pair may count
    found = std::move(*value);
    return true;
  });
  return found;
}

}  // namespace mailgauge::server
