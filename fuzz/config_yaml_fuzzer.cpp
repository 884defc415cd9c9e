// The configuration readers over any text: the module file, the server
// settings file and the listener's web configuration file. None may fail
// other than with an error value, and every warning says something; the durations they read write back to
// text that reads as the same duration, and the log size they keep is read
// by the byte-size parser as set-up does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/byte_size.h"
#include "config/config.h"
#include "config/duration.h"
#include "config/server_settings.h"
#include "config/web_config.h"
#include "fuzz_check.h"

namespace {

using namespace mailgauge;

void CheckDurationRoundTrip(std::chrono::nanoseconds duration) {
  auto again = config::ParseDuration(config::FormatDuration(duration));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == duration);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  config::Config modules;
  std::vector<config::Warning> warnings;
  if (config::ParseConfig(text, modules, &warnings).ok()) {
    for (const auto& [name, module] : modules.modules) CheckDurationRoundTrip(module.timeout);
  }
  for (const config::Warning& warning : warnings) FUZZ_CHECK(!warning.message.empty());

  config::ServerSettings settings = config::BuiltInConfig();
  const Status parsed = config::ParseServerConfig(text, settings);
  if (!parsed.ok()) FUZZ_CHECK(!parsed.message().empty());
  CheckDurationRoundTrip(settings.logging.max_age);
  (void)config::ParseByteSize(settings.logging.max_size);

  auto web = config::ParseWebConfig(text, "/etc/vesk-exporter");
  if (!web.ok()) FUZZ_CHECK(!web.status().message().empty());
  return 0;
}
