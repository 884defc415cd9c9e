// Query decoding. Two properties: QueryValue finds exactly the first value
// DecodeQuery gives for a key, whatever the raw query; and pairs encoded the
// way a client encodes a form decode back to themselves.
//
// Input: the raw query. For the round trip the same bytes are cut at NUL
// bytes into key, value, key, value, ...
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "server/query.h"

namespace {

using mailgauge::server::DecodeQuery;
using mailgauge::server::QueryValue;

// application/x-www-form-urlencoded: unreserved bytes as they are, space as
// "+", everything else escaped.
std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto pairs = DecodeQuery(input);
  for (const auto& [key, value] : pairs) {
    std::string first;
    for (const auto& [k, v] : pairs) {
      if (k == key) {
        first = v;
        break;
      }
    }
    FUZZ_CHECK(QueryValue(input, key) == first);
  }
  // A key no pair has gives the empty text.
  if (pairs.empty()) FUZZ_CHECK(QueryValue(input, "target").empty());

  std::vector<std::pair<std::string, std::string>> wanted;
  std::string encoded;
  std::size_t pos = 0;
  while (pos <= input.size()) {
    std::size_t end = input.find('\0', pos);
    if (end == std::string_view::npos) end = input.size();
    std::string_view key = input.substr(pos, end - pos);
    pos = end + 1;
    std::string_view value;
    if (pos <= input.size()) {
      end = input.find('\0', pos);
      if (end == std::string_view::npos) end = input.size();
      value = input.substr(pos, end - pos);
      pos = end + 1;
    }
    wanted.emplace_back(key, value);
    if (!encoded.empty()) encoded += '&';
    encoded += FormEncode(key) + "=" + FormEncode(value);
  }
  FUZZ_CHECK(DecodeQuery(encoded) == wanted);
  return 0;
}
