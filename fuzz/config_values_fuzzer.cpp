// The duration and byte-size syntaxes over any text. A duration that reads
// writes back to text that reads as the same duration; a byte size that
// reads reads the same from its plain decimal form and from its form in the
// largest binary unit that divides it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/byte_size.h"
#include "config/duration.h"
#include "fuzz_check.h"

using namespace mailgauge::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto duration = ParseDuration(input); duration.ok()) {
    const std::string written = FormatDuration(*duration);
    auto again = ParseDuration(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *duration);
  } else {
    FUZZ_CHECK(duration.status().message().starts_with("time: "));
  }

  // Any eight bytes are a duration too: its text must read back.
  if (size >= 8) {
    std::int64_t count = 0;
    for (int i = 0; i < 8; ++i) count = static_cast<std::int64_t>(static_cast<std::uint64_t>(count) << 8 | data[i]);
    const std::chrono::nanoseconds duration{count};
    auto again = ParseDuration(FormatDuration(duration));
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == duration);
  }

  if (auto bytes = ParseByteSize(input); bytes.ok()) {
    auto plain = ParseByteSize(std::to_string(*bytes));
    FUZZ_CHECK(plain.ok() && *plain == *bytes);
    static constexpr std::string_view kBinary[] = {"b", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::uint64_t value = *bytes;
    std::size_t unit = 0;
    while (value != 0 && value % 1024 == 0 && unit + 1 < std::size(kBinary)) {
      value /= 1024;
      ++unit;
    }
    auto scaled = ParseByteSize(std::to_string(value) + " " + std::string(kBinary[unit]));
    FUZZ_CHECK(scaled.ok() && *scaled == *bytes);
  }
  return 0;
}
