// Sizes of the DNS wire format shared by the query builder and the answer
// parser. Internal to src/dns/.
#pragma once

#include <cstddef>

namespace mailgauge::dns::detail {

inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::size_t kMaxLabelBytes = 63;
// A whole name on the wire: length bytes, labels and the root's zero byte.
inline constexpr std::size_t kMaxNameBytes = 255;

}  // namespace mailgauge::dns::detail
