// The duration syntax shared by the configuration file, the command line and
// the configuration page: an optional sign, then one or more decimal numbers
// (optionally with a fraction) each with a unit "ns", "us" (or "µs"), "ms",
// "s", "m", "h"; "0" alone is zero. There is no day unit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::config {

// Parses the duration syntax. Errors read like `time: invalid duration "7d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Writes a duration as hours, minutes and seconds with leading zero units left
// out and a decimal fraction when needed ("1h0m0s", "1m30s", "1.5s"), in "ms",
// "µs" or "ns" below one second, and "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace mailgauge::config
