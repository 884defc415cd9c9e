// Text forms of a point in time in the local zone, as the log lines print it.
//
// Pure functions over a time point; they read the process's local zone
// (localtime_r), so they are safe to call from any thread.
#pragma once

#include <chrono>
#include <string>

namespace mailgauge::log::detail {

// "2006-01-02T15:04:05[.fraction]+08:00": the fraction, when asked for, is
// printed only when non-zero, as nanoseconds with trailing zeros removed; the
// zone is "Z" when the local offset from UTC is zero.
std::string Rfc3339Text(std::chrono::system_clock::time_point when, bool with_fraction);

// "2006-01-02 15:04:05[.fraction] +0800 CST": the form a time-valued field
// takes in a log line (fraction as above, numeric offset, zone abbreviation).
std::string TimeValueText(std::chrono::system_clock::time_point when);

// `layout` as a strftime(3) pattern applied to the local time.
std::string StrftimeText(std::chrono::system_clock::time_point when, const std::string& layout);

}  // namespace mailgauge::log::detail
