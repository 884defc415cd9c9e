// The whole-number option syntax: a decimal floating-point number with an
// optional sign, fraction and exponent, truncated toward zero ("2.9" is 2,
// "1e3" is 1000, "-0.5" is 0).
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/status.h"

namespace mailgauge::cli::detail {

// Converts `text` exactly (no rounding through binary floating point).
// Errors: text that is not such a number (including blanks, "inf", "nan",
// hexadecimal), and a value whose whole part does not fit a signed 64-bit
// integer; the message names the text.
Result<std::int64_t> ParseTruncatedNumber(std::string_view text);

}  // namespace mailgauge::cli::detail
