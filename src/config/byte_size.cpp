#include "config/byte_size.h"
#include "util/frozen_texts.h"

#include <cctype>
#include <string>

namespace mailgauge::config {
namespace {

__extension__ typedef unsigned __int128 u128;

struct SizeUnit {
  std::string_view name;
  std::uint64_t bytes;
};

constexpr std::uint64_t kKilo = 1000;
constexpr std::uint64_t kKibi = 1024;

constexpr SizeUnit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", kKilo * kKilo},
    {"mb", kKilo * kKilo},
    {"mi", kKibi * kKibi},
    {"mib", kKibi * kKibi},
    {"g", kKilo * kKilo * kKilo},
    {"gb", kKilo * kKilo * kKilo},
    {"gi", kKibi * kKibi * kKibi},
    {"gib", kKibi * kKibi * kKibi},
    {"t", kKilo * kKilo * kKilo * kKilo},
    {"tb", kKilo * kKilo * kKilo * kKilo},
    {"ti", kKibi * kKibi * kKibi * kKibi},
    {"tib", kKibi * kKibi * kKibi * kKibi},
    {"p", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pb", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pi", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"pib", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"e", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"eb", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"ei", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
    {"eib", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
};

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string TrimLower(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Result<std::uint64_t> ParseByteSize(std::string_view text) {
  std::size_t run = 0;
  while (run < text.size() &&
         ((text[run] >= '0' && text[run] <= '9') || text[run] == '.' || text[run] == ',')) {
    ++run;
  }
  std::string number;
  for (char c : text.substr(0, run)) {
    if (c != ',') number += c;
  }

  // The number is a decimal with at most one point; it is multiplied exactly
  // (whole part and fraction apart), never through a floating-point value,
  // so that 1.5 GiB is exact and the largest size that fits,
  // 18446744073709551615, is accepted where a double would round it up to
  // 2^64.
  const std::size_t point = number.find('.');
  const std::string whole_digits = number.substr(0, point);
  const std::string fraction_digits = point == std::string::npos ? "" : number.substr(point + 1);
  if (fraction_digits.find('.') != std::string::npos || (whole_digits.empty() && fraction_digits.empty())) {
    return Status::Error("invalid size number \"" + number + "\" in \"" + std::string(text) + "\"");
  }

  const std::string unit_name = TrimLower(text.substr(run));
  std::uint64_t unit = 0;
  bool known = false;
  for (const SizeUnit& u : kUnits) {
    if (u.name == unit_name) {
      unit = u.bytes;
      known = true;
      break;
    }
  }
  if (!known) return Status::Error(std::string(texts::kByteSizeUnknownUnit) + unit_name);

  const Status too_large = Status::Error(std::string(texts::kByteSizeTooLarge) + std::string(text));
  constexpr u128 kMax = u128{1} << 64;  // first size that does not fit

  u128 whole = 0;
  for (char c : whole_digits) {
    whole = whole * 10 + static_cast<unsigned>(c - '0');
    if (whole >= kMax) return too_large;
  }
  u128 total = whole * unit;  // < 2^64 * 2^60, fits
  if (total >= kMax) return too_large;

  // The fraction's share in whole bytes, floor(0.<digits> * unit), exactly
  // for any number of digits: the digits times the unit, carried from the
  // last digit to the first; what carries out of the first is the whole
  // bytes. Each step stays below 10 * unit.
  u128 carry = 0;
  for (auto digit = fraction_digits.rbegin(); digit != fraction_digits.rend(); ++digit) {
    carry = (static_cast<unsigned>(*digit - '0') * u128{unit} + carry) / 10;
  }
  total += carry;
  if (total >= kMax) return too_large;
  return static_cast<std::uint64_t>(total);
}

}  // namespace mailgauge::config
