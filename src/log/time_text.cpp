/*
 * Splits a time point into local calendar fields and nanoseconds, then builds text from them. The
 * three public functions all start from ToLocal. Two of them share the date and fraction helpers
 * and differ in separator and zone form; the third hands the calendar fields to strftime.
 */
#include "log/time_text.h"

#include <ctime>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace mailgauge::log::detail {
namespace {

struct LocalTime {
  std::tm tm{};
  std::int64_t nanos = 0;  // within the second, 0..999999999
};

LocalTime ToLocal(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not truncation: a time before 1970 still gets a fraction in [0, 1s).
  const auto secs = floor<seconds>(when);
  LocalTime local;
  // A time 1.25 s before the epoch floors to second -2, which leaves 750000000 here.
  local.nanos = duration_cast<nanoseconds>(when - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  localtime_r(&t, &local.tm);
  return local;
}

void AppendDateTime(std::string& out, const std::tm& tm, char separator) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, separator, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void AppendFraction(std::string& out, std::int64_t nanos) {
  // Without this return a whole second would lose all nine digits below and print a bare dot.
  if (nanos == 0) return;
  std::string digits = fmt::format("{:09}", nanos);
  // Padding to nine digits comes first, so leading zeros keep their place: 5000 gives "000005000",
  // then ".000005".
  digits.erase(digits.find_last_not_of('0') + 1);
  out += '.';
  out += digits;
}

}  // namespace

std::string Rfc3339Text(std::chrono::system_clock::time_point when, bool with_fraction) {
  const LocalTime local = ToLocal(when);
  std::string out;
  AppendDateTime(out, local.tm, 'T');
  if (with_fraction) AppendFraction(out, local.nanos);
  const long offset_minutes = local.tm.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    out += 'Z';
  } else {
    // The sign is printed apart from the digits, so -210 minutes gives "-03:30" and not a second
    // minus on the minutes.
    const long magnitude = std::labs(offset_minutes);
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+',
                   magnitude / 60, magnitude % 60);
  }
  return out;
}

std::string TimeValueText(std::chrono::system_clock::time_point when) {
  const LocalTime local = ToLocal(when);
  std::string out;
  AppendDateTime(out, local.tm, ' ');
  AppendFraction(out, local.nanos);
  const long offset_minutes = local.tm.tm_gmtoff / 60;
  const long magnitude = std::labs(offset_minutes);
  // Unlike Rfc3339Text, a zero offset is written out, as "+0000".
  fmt::format_to(std::back_inserter(out), " {}{:02}{:02}", offset_minutes < 0 ? '-' : '+',
                 magnitude / 60, magnitude % 60);
  if (local.tm.tm_zone != nullptr && *local.tm.tm_zone != '\0') {
    out += ' ';
    out += local.tm.tm_zone;
  }
  return out;
}

std::string StrftimeText(std::chrono::system_clock::time_point when, const std::string& layout) {
  const LocalTime local = ToLocal(when);
  if (layout.empty()) return {};
  // strftime gives no way to tell "too small" from "empty result"; grow until
  // the text fits, with a bound so a pathological layout can't loop forever.
  for (std::size_t size = 64 + layout.size() * 4; size <= 65536; size *= 4) {
    std::string out(size, '\0');
    const std::size_t n = std::strftime(out.data(), out.size(), layout.c_str(), &local.tm);
    if (n > 0) {
      out.resize(n);
      return out;
    }
  }
  // Reached when no size within the bound produced text. A nine-byte layout tries 100, 400, 1600,
  // 6400 and 25600 bytes; the next step, 102400, is past the bound.
  return {};
}

}  // namespace mailgauge::log::detail
