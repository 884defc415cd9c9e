// Sizes and codes of the DNS wire format shared by the query builder and the answer
// parser. Internal to src/dns/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mailgauge::dns::detail {

inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::size_t kMaxLabelBytes = 63;
// A whole name on the wire: length bytes, labels and the root's zero byte.
inline constexpr std::size_t kMaxNameBytes = 255;

inline constexpr std::uint16_t kClassIn = 1;
// The EDNS pseudo-record that carries the DO bit and the buffer size.
inline constexpr std::uint16_t kTypeOpt = 41;

}  // namespace mailgauge::dns::detail
