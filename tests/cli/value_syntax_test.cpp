/*
 * Table-driven tests for two command-line helpers: one reads a decimal number into a 64-bit
 * integer, the other quotes arbitrary bytes for display. Rows go through a single call and are
 * compared exactly, error texts included. The two meet in the rejection test, where the expected
 * message is itself built with Quote.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/number.h"
#include "cli/quote.h"

namespace mailgauge::cli::detail {
namespace {

TEST(NumberTest, DecimalNumbersTruncateTowardZeroExactly) {
  // The exponent moves the decimal point before the fraction is cut: 12345e-2 is 123.45 and gives
  // 123. The range is judged after the cut, so 9223372036854775807.9 still fits. In the last row
  // e46 brings all 46 fraction digits in front of the point.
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
              "invalid number " + Quote(text) + ": expected a decimal number such as 100");
  }
  // Well-formed numbers beyond int64 get a message of their own. These texts hold nothing that
  // needs escaping, so plain quote marks around them are enough.
  for (const std::string text :
       {"9223372036854775808", "-9223372036854775809", "1e19", "1e999999999999999",
        "99999999999999999999999"}) {
    SCOPED_TRACE(text);
    const Result<std::int64_t> got = ParseTruncatedNumber(text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), "number \"" + text + "\" is out of range");
  }
}

TEST(QuoteTest, EscapesWhatWouldNotShowAsItself) {
  // The explicit length 3 keeps the NUL byte, which would otherwise end the string. In the
  // \xff\xc3 row the second byte opens a sequence that is cut short.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"/etc/a b.txt", R"("/etc/a b.txt")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"\u914d\u7f6e \u00e9", "\"\u914d\u7f6e \u00e9\""},  // printable UTF-8 kept
      {"\xff\xc3", R"("\xff\xc3")"},                       // broken UTF-8, byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                       // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},               // encoded surrogate
      {"\u00a0\u2028\ufeff\u0085", R"("\u00a0\u2028\ufeff\u0085")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& [text, want] : cases) {
    // Traces the escaped form, since the raw text may hold control bytes.
    SCOPED_TRACE(want);
    EXPECT_EQ(Quote(text), want);
  }
}

}  // namespace
}  // namespace mailgauge::cli::detail
