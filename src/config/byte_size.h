// Byte sizes such as "10MB", "10MiB", "1.5 GiB" or "1,000kb".
#pragma once

#include <cstdint>
#include <string_view>

#include "util/status.h"

namespace mailgauge::config {

// The leading run of digits, "." and "," is the number (commas dropped); the
// trimmed, lower-cased rest names the unit (b, k/kb, ki/kib, ... e/eb, ei/eib).
// Fails with "too large: <input>" at 2^64 bytes or more and with
// "unhandled size name: <unit>" for an unknown unit.
Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace mailgauge::config
