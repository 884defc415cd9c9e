// Request targets as a client may send them: splitting, path cleaning and
// the redirect form of a path. Properties: a clean path is a fixed point of
// cleaning and the predicate agrees with it; writing a parsed target back
// with PathAndQuery and parsing that again gives the same path and query.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/path.h"
#include "server/query.h"

namespace {

using namespace mailgauge::http;

void CheckCleaning(std::string_view path) {
  const std::string clean = CleanPath(path);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(IsCleanPath(clean));
  FUZZ_CHECK(CleanPath(clean) == clean);
  FUZZ_CHECK(IsCleanPath(path) == (clean == path));
  FUZZ_CHECK(clean.find("//") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckCleaning(input);

  auto target = ParseTarget(input);
  if (!target.ok()) {
    FUZZ_CHECK(!target.status().message().empty());
    return 0;
  }
  CheckCleaning(target->path);
  (void)mailgauge::server::DecodeQuery(target->raw_query);
  if (target->path.empty() || target->path.front() != '/') return 0;  // "http://host", "mailto:x"

  const std::string written = PathAndQuery(target->path, target->raw_query);
  auto again = ParseTarget(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->path == target->path);
  FUZZ_CHECK(again->raw_query == target->raw_query);
  return 0;
}
