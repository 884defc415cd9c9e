/*
 * Checks that ParseTruncatedNumber turns decimal text into a 64-bit integer without losing digits,
 * and that it refuses other text with one of two messages. One test pairs accepted texts with
 * their values; the other separates texts that aren't decimal numbers from numbers that don't fit.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/number.h"
#include "util/quote.h"

namespace mailgauge::cli::detail {
namespace {

TEST(NumberTest, DecimalNumbersTruncateTowardZeroExactly) {
  // The fraction is dropped before the range is judged, so 9223372036854775807.9 still fits. An
  // exponent moves the point first: 12345e-2 is 123.45 and gives 123. Zero stays zero whatever its
  // exponent, as in 0e999999999999999.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"100", 100},
      {"2.9", 2},
      {"-2.9", -2},
      {"+7", 7},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"2.5e1", 25},
      {"12345e-2", 123},
      {"1e-5", 0},
      {"-0.5", 0},
      {".5", 0},
      {"5.", 5},
      {"007", 7},
      {"0e999999999999999", 0},
      {"1e-999999999999999", 0},
      {"0.99999999999999999999", 0},  // would round to 1 through a double
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775807.9", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775808.9", INT64_MIN},
      {"0.0000000000000000000000000009223372036854775807e46", INT64_MAX},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const Result<std::int64_t> got = ParseTruncatedNumber(text);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, want);
  }
}

TEST(NumberTest, RejectsWhatIsNotADecimalNumberOrDoesNotFit) {
  for (const std::string text :
       {"", ".", "-", "+", "e3", "1e", "1e+", "1.2.3", "--1", " 1", "1 ", "1_000", "0x10",
        "inf", "-inf", "nan", "1s", "1,5"}) {
    SCOPED_TRACE(text);
    const Result<std::int64_t> got = ParseTruncatedNumber(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(),
              "invalid number " + util::Quote(text) + ": expected a decimal number such as 100");
  }
  // These are well formed but past the limits, so the message differs: 9223372036854775808 is
  // INT64_MAX plus one, and -9223372036854775809 is INT64_MIN less one.
  for (const std::string text :
       {"9223372036854775808", "-9223372036854775809", "1e19", "1e999999999999999",
        "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    const Result<std::int64_t> got = ParseTruncatedNumber(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "number \"" + text + "\" is out of range");
  }
}

}  // namespace
}  // namespace mailgauge::cli::detail
