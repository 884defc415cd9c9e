/*
 * Converts durations between text such as "1h30m" or "1.5s" and a signed count of nanoseconds.
 * Parsing eats the text from the front, one number and unit at a time, and adds each to an
 * unsigned total that is held to 2^63; the sign is applied last. Formatting goes the other way,
 * from the smallest unit to the largest, putting each piece in front of the text built so far. Bad
 * input comes back as an error Status that quotes the whole original text.
 */
#include "config/duration.h"

#include <cstdint>
#include <string>

#include "util/quote.h"

namespace mailgauge::config {
namespace {

// One more than the largest int64. Magnitudes may reach it because a negative duration can;
// ParseDuration refuses it for a positive one at the end.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |min int64|

Status Invalid(std::string_view original) {
  return Status::Error("time: invalid duration " + util::Quote(original));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into `value`; false when the number passes 2^63.
bool LeadingInt(std::string_view& s, std::uint64_t& value) {
  std::size_t i = 0;
  std::uint64_t x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying, so that `x * 10` plus a digit cannot wrap. The second check
    // catches the last step: 9223372036854775808 passes, 9223372036854775809 does not. On failure
    // neither `s` nor `value` has changed.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  value = x;
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; digits past the precision of a 64-bit
// count are dropped, which keeps the result exact to the nanosecond.
void LeadingFraction(std::string_view& s, std::uint64_t& value, double& scale) {
  std::size_t i = 0;
  std::uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Dropped digits are still stepped over, so that remove_prefix takes them too; left in `s`,
    // they would hide the unit. `scale` grows only with digits that are kept: "25" gives value 25
    // and scale 100.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  value = x;
  s.remove_prefix(i);
}

bool UnitNanos(std::string_view unit, std::uint64_t& nanos) {
  struct Unit {
    std::string_view name;
    std::uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
      {"\xce\xbcs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ULL * 1000000000},
      {"h", 3600ULL * 1000000000},
  };
  // Names are compared whole, so "m" is never taken for the start of "ms".
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      nanos = u.nanos;
      return true;
    }
  }
  return false;
}

// Writes the fraction of v / 10^precision without trailing zeros (and
// without the point when nothing remains) in front of `out`; returns
// v / 10^precision.
std::uint64_t PrependFraction(std::string& out, std::uint64_t v, int precision) {
  std::string digits;
  bool printing = false;
  // Digits come lowest first, and zeros are skipped until one is not zero; later zeros stay. With
  // precision 3, 1050 puts ".05" in front of `out` and returns 1.
  for (int i = 0; i < precision; ++i) {
    int digit = static_cast<int>(v % 10);
    printing = printing || digit != 0;
    if (printing) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printing) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" passes too,
  // while a lone sign falls to the empty check below.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return Invalid(original);

  std::uint64_t total = 0;
  while (!s.empty()) {
    // Can fail only on the first pass, as with "--1s" or "h": the unit scan below stops at a
    // digit, a point or the end.
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(original);

    std::size_t before = s.size();
    std::uint64_t whole = 0;
    if (!LeadingInt(s, whole)) return Invalid(original);
    bool has_whole = before != s.size();

    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, fraction, scale);
      has_fraction = before != s.size();
    }
    // Digits on one side of the point are enough, so ".5s" and "1.s" are read, but "." alone is
    // not.
    if (!has_whole && !has_fraction) return Invalid(original);

    // The unit runs up to the next digit or point, so a space becomes part of it: "1h 30m" fails
    // on the unknown unit "h ".
    std::size_t unit_length = 0;
    while (unit_length < s.size() && s[unit_length] != '.' && !IsDigit(s[unit_length])) ++unit_length;
    if (unit_length == 0) {
      return Status::Error("time: missing unit in duration " + util::Quote(original));
    }
    std::string_view unit_name = s.substr(0, unit_length);
    s.remove_prefix(unit_length);
    std::uint64_t unit = 0;
    if (!UnitNanos(unit_name, unit)) {
      return Status::Error("time: unknown unit " + util::Quote(unit_name) + " in duration " + util::Quote(original));
    }

    // Dividing the limit first keeps the multiplication below from wrapping.
    if (whole > kLimit / unit) return Invalid(original);
    whole *= unit;
    if (fraction > 0) {
      // For "1.5h" the fraction is 5 and the scale 10, which adds 5 * 360000000000 ns, half an
      // hour. The cast cuts off anything below a nanosecond, so "0.5ns" gives 0.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kLimit) return Invalid(original);
    }
    total += whole;
    if (total > kLimit) return Invalid(original);
  }

  if (negative) {
    // -2^63 is representable; the unsigned negation keeps that case exact.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(~total + 1)};
  }
  if (total > kLimit - 1) return Invalid(original);
  return std::chrono::nanoseconds{static_cast<std::int64_t>(total)};
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t d = duration.count();
  const bool negative = d < 0;
  // Magnitude as unsigned so that the most negative value needs no special case.
  std::uint64_t u = static_cast<std::uint64_t>(d);
  if (negative) u = ~u + 1;

  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    // `precision` is the number of decimal digits between a nanosecond and the chosen unit: 1500
    // ns with precision 3 becomes 1.5 microseconds.
    int precision = 0;
    if (u < 1000ULL) {
      out = "ns";
    } else if (u < 1000000ULL) {
      precision = 3;
      out = "\xc2\xb5s";  // U+00B5 micro sign
    } else {
      precision = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, precision);
    PrependInt(out, u);
  } else {
    out = "s";
    // 5400000000000 ns leaves 5400 seconds here, then "0s", "30m0s" and "1h30m0s". Smaller units
    // are written even when zero, and hours are not split into days.
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  // The sign goes in last, since every piece before it was inserted at the front.
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace mailgauge::config
