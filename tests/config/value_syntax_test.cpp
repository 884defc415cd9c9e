/*
 * Pins down the text forms of durations and byte sizes that the configuration accepts, the values
 * they give and the exact error messages. Durations are signed 64-bit nanosecond counts and are
 * tested in both directions: what FormatDuration writes must parse back to the same count. Byte
 * sizes are unsigned 64-bit and are only parsed here. Much of each table sits at the edge of the
 * integer range, where rounding or an overflow in the arithmetic would show first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "config/byte_size.h"
#include "config/duration.h"

namespace mailgauge::config {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The two limits are not symmetric: the lowest count is one further from zero than the highest. So
// -9223372036854775808ns parses, while the same digits without the minus sign are rejected.
constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinNanos = std::numeric_limits<std::int64_t>::min();

TEST(ParseDurationTest, AcceptsTheSyntax) {
  struct Case {
    const char* text;
    // Coarser chrono units convert to nanoseconds without loss, so a row can state its value in
    // the unit that reads best.
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds{0}},
      {"-0", nanoseconds{0}},
      {"+0", nanoseconds{0}},
      {"0s", nanoseconds{0}},
      {"5s", seconds{5}},
      {"300ms", milliseconds{300}},
      {"1m30s", seconds{90}},
      {"1.5h", minutes{90}},
      {"168h", hours{168}},
      {"+5s", seconds{5}},
      {"-1.5h", -minutes{90}},
      {".5s", milliseconds{500}},
      {"5.s", seconds{5}},
      {"1h2m3s4ms5us6ns", hours{1} + minutes{2} + seconds{3} + milliseconds{4} + microseconds{5} + nanoseconds{6}},
      {"10us", microseconds{10}},
      {"10\xc2\xb5s", microseconds{10}},  // micro sign
      {"10\xce\xbcs", microseconds{10}},  // Greek mu
      {"1.000000001s", nanoseconds{1000000001}},
      {"0.3333333333333333333333s", nanoseconds{333333333}},  // fraction digits past precision dropped
      {"1s1s", seconds{2}},
      {"9223372036854775807ns", nanoseconds{kMaxNanos}},
      {"2562047h47m16.854775807s", nanoseconds{kMaxNanos}},
      {"-9223372036854775808ns", nanoseconds{kMinNanos}},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = ParseDuration(c.text);
    // Stops the test on a failed parse, since the next line reads the value, which only a
    // successful result holds.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// Three kinds of error are told apart: no usable number or a value out of range, a number without
// a unit, and an unknown unit. Units are case-sensitive, and a trailing space counts as part of
// the unit, so "5s " reports "s ". For the range, 2562048h is 9223372800 seconds, just above the
// limit of about 9223372036.85 seconds.
TEST(ParseDurationTest, RejectsWithTheInputInTheMessage) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"--5s", "time: invalid duration \"--5s\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1s5", "time: missing unit in duration \"1s5\""},
      {"7d", "time: unknown unit \"d\" in duration \"7d\""},
      {"5S", "time: unknown unit \"S\" in duration \"5S\""},
      {"5s ", "time: unknown unit \"s \" in duration \"5s \""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().message(), c.message);
  }
}

// Below one second a single small unit is used, with decimals if needed: 1500 nanoseconds become
// 1.5 microseconds. From one second up the text is split into hours, minutes and seconds; leading
// zero units are left out, but those after the first are kept, as in 1h0m0s.
TEST(FormatDurationTest, WritesHoursMinutesSecondsOrSmallUnits) {
  struct Case {
    nanoseconds value;
    const char* want;
  } cases[] = {
      {nanoseconds{0}, "0s"},
      {nanoseconds{1}, "1ns"},
      {nanoseconds{10}, "10ns"},
      {nanoseconds{999}, "999ns"},
      {nanoseconds{1000}, "1\xc2\xb5s"},
      {nanoseconds{1500}, "1.5\xc2\xb5s"},
      {milliseconds{500}, "500ms"},
      {nanoseconds{1000001}, "1.000001ms"},
      {seconds{1}, "1s"},
      {milliseconds{1500}, "1.5s"},
      {seconds{5}, "5s"},
      {seconds{90}, "1m30s"},
      {minutes{1}, "1m0s"},
      {hours{1}, "1h0m0s"},
      {hours{168}, "168h0m0s"},
      {hours{1} + nanoseconds{1}, "1h0m0.000000001s"},
      {-seconds{90}, "-1m30s"},
      {-nanoseconds{1500}, "-1.5\xc2\xb5s"},
      {nanoseconds{kMaxNanos}, "2562047h47m16.854775807s"},
      {nanoseconds{kMinNanos}, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.value), c.want) << c.value.count();
    // The round trip depends on ParseDuration accepting the micro sign that FormatDuration writes.
    // It also covers the lowest count, whose magnitude does not fit in a signed 64-bit integer, so
    // simply negating it would overflow.
    Result<nanoseconds> back = ParseDuration(FormatDuration(c.value));
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(back->count(), c.value.count()) << c.want;
  }
}

// Units ignore letter case, and the i selects powers of 1024: 10MB is 10000000 but 10MiB is 10 *
// 1048576 = 10485760. Commas in the number are skipped, and a fraction of a byte is cut off, not
// rounded. 0.1EiB is 115292150460684697.6 bytes and gives ...697, an odd number too large for a
// double to hold exactly, so floating-point arithmetic would fail this row.
TEST(ParseByteSizeTest, NumberTimesUnit) {
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"42", 42},
      {"42b", 42},
      {"42 B", 42},
      {"10MB", 10000000},
      {"10M", 10000000},
      {"10mb", 10000000},
      {"10MiB", 10485760},
      {"1.5 GiB", 1610612736},
      {"1,000kb", 1000000},
      {"1KB", 1000},
      {"1k", 1000},
      {"1Ki", 1024},
      {"2 kib  ", 2048},
      {"1TB", 1000000000000ULL},
      {"1TiB", 1ULL << 40},
      {"1PB", 1000000000000000ULL},
      {"1PiB", 1ULL << 50},
      {"1EB", 1000000000000000000ULL},
      {"15EiB", 15ULL << 60},
      {"5.9", 5},
      {"0.5b", 0},
      {"5.", 5},
      {".5k", 500},
      {"0.1EiB", 115292150460684697ULL},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      // Exact to the last digit, however many: 2^-60 EiB is one byte, and
      // just under 16 EiB is the largest size.
      {"0.000000000000000000867361737988403547205962240695953369140625EiB", 1},
      {"15.99999999999999999999999999EiB", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551615.999999999999999999999 b", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    Result<std::uint64_t> got = ParseByteSize(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// A size that is too large is quoted as given, while an unknown unit is reported in lower case and
// without surrounding spaces: "10 Bytes " gives "bytes". Exponents are not supported, so 1e3 is
// the number 1 with the unit e3. 18.446744073709551616 EB is exactly 2^64, one more than the
// largest size.
TEST(ParseByteSizeTest, Failures) {
  struct Case {
    const char* text;
    const char* message;  // nullptr: any error
  } cases[] = {
      {"16EiB", "too large: 16EiB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"18.446744073709551616 EB", "too large: 18.446744073709551616 EB"},
      {"16.00000000000000000000000001EiB", "too large: 16.00000000000000000000000001EiB"},
      {"99999999999999999999999 b", "too large: 99999999999999999999999 b"},
      {"10 XB", "unhandled size name: xb"},
      {"10 Bytes ", "unhandled size name: bytes"},
      {"1e3", "unhandled size name: e3"},
      {"ten", nullptr},  // the number part is empty
      {"", nullptr},
      {" 10MB", nullptr},
      {".", nullptr},
      {",", nullptr},
      {"1.2.3MB", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::uint64_t> got = ParseByteSize(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // Rows without a message must skip the comparison, because comparing a string with a null
    // character pointer is undefined behavior.
    if (c.message != nullptr) {
      EXPECT_EQ(got.status().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace mailgauge::config
