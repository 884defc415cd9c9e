// Query strings as the probe endpoint reads them: pairs separated by "&",
// key and value split at the first "=", "+" read as a space and percent
// escapes decoded. A pair that cannot be decoded (a malformed escape, or a
// ";" in it) is skipped; of a repeated key the first value counts. Pure
// functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailgauge::server {

// Every decodable pair, in order.
std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view raw_query);

// The first value of `key`, or the empty text.
std::string QueryValue(std::string_view raw_query, std::string_view key);

}  // namespace mailgauge::server
