// Accept and Accept-Encoding negotiation over any header value: never a
// failure, always one of the offered answers, and an empty list entry in
// front changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "metrics/negotiation.h"

using namespace mailgauge::metrics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const FormatChoice choice = NegotiateFormat(input);
  FUZZ_CHECK(choice.escaping == "underscores" || choice.escaping == "allow-utf-8" || choice.escaping == "dots" ||
             choice.escaping == "values");
  const std::string type = choice.ContentType();
  FUZZ_CHECK(type.starts_with("text/plain; version=0.0.4") || type.starts_with("application/vnd.google.protobuf"));

  const Coding coding = NegotiateEncoding(input);
  FUZZ_CHECK(coding == Coding::kIdentity || coding == Coding::kGzip);

  const std::string padded = ", " + std::string(input);
  const FormatChoice padded_choice = NegotiateFormat(padded);
  FUZZ_CHECK(padded_choice.format == choice.format && padded_choice.escaping == choice.escaping);
  FUZZ_CHECK(NegotiateEncoding(padded) == coding);
  return 0;
}
