#include "cli/number.h"

#include <cstdint>
#include <string>

#include "util/quote.h"

namespace mailgauge::cli::detail {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Status Invalid(std::string_view text) {
  return Status::Error("invalid number " + util::Quote(text) + ": expected a decimal number such as 100");
}

Status OutOfRange(std::string_view text) {
  return Status::Error("number " + util::Quote(text) + " is out of range");
}

}  // namespace

Result<std::int64_t> ParseTruncatedNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  // Mantissa digits without the point, and how many of them precede it.
  std::string digits;
  std::size_t whole_digits = 0;
  while (i < text.size() && IsDigit(text[i])) digits += text[i++];
  whole_digits = digits.size();
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) digits += text[i++];
  }
  if (digits.empty()) return Invalid(text);

  // The exponent; a huge one only matters as "very large" or "very small".
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    if (i == text.size() || !IsDigit(text[i])) return Invalid(text);
    while (i < text.size() && IsDigit(text[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return Invalid(text);

  const std::size_t first_nonzero = digits.find_first_not_of('0');
  if (first_nonzero == std::string::npos) return std::int64_t{0};

  // Position of the point after shifting by the exponent: the digits before
  // it are the truncated whole part.
  const std::int64_t point = static_cast<std::int64_t>(whole_digits) + exponent;
  if (point <= static_cast<std::int64_t>(first_nonzero)) return std::int64_t{0};
  // Nineteen significant digits is the most a 64-bit value can have.
  if (point - static_cast<std::int64_t>(first_nonzero) > 19) return OutOfRange(text);

  std::uint64_t magnitude = 0;
  for (std::int64_t k = static_cast<std::int64_t>(first_nonzero); k < point; ++k) {
    const unsigned digit =
        k < static_cast<std::int64_t>(digits.size()) ? static_cast<unsigned>(digits[k] - '0') : 0;
    if (magnitude > (UINT64_MAX - digit) / 10) return OutOfRange(text);
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return OutOfRange(text);
    if (magnitude == kMaxPositive + 1) return INT64_MIN;
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return OutOfRange(text);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace mailgauge::cli::detail
