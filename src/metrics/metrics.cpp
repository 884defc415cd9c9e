/*
 * Builds the metrics the exporter reports about itself and keeps one process-wide set of them. The
 * constructor names them and sets the build information, RegisterInto offers them to a registry,
 * and UpdateConfigReloadMetrics later writes the two reload gauges. Exporter() creates the shared
 * set on its first call, which the initialiser of kCreatedAtStart makes before main.
 */
#include "metrics/metrics.h"

namespace mailgauge::metrics {
namespace {

// The second macro lets its argument expand before # quotes it; MAILGAUGE_STR2(__GNUC__) alone
// would give the text "__GNUC__" instead of the number.
#define MAILGAUGE_STR2(x) #x
#define MAILGAUGE_STR(x) MAILGAUGE_STR2(x)

Status RegisterAll(Registry& registry, std::initializer_list<const Collector*> collectors) {
  for (const Collector* c : collectors) {
    // The first failure ends the loop, and collectors registered before it are not taken back.
    if (Status s = registry.Register(*c); !s.ok()) return s;
  }
  return Status::Ok();
}

// Made during static initialisation so that the counter's creation time is
// the process start and the build information exists before main runs.
[[maybe_unused]] const ExporterMetrics& kCreatedAtStart = Exporter();

}  // namespace

// A string literal here makes this constant initialisation, so the constructor that
// kCreatedAtStart runs earlier in the file already finds the pointer set.
const char* const kVersion = MAILGAUGE_VERSION;

// Clang defines __GNUC__ as well, so it has to be tested first.
std::string ToolchainVersion() {
#if defined(__clang__)
  return "clang " MAILGAUGE_STR(__clang_major__) "." MAILGAUGE_STR(__clang_minor__) "." MAILGAUGE_STR(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "g++ " MAILGAUGE_STR(__GNUC__) "." MAILGAUGE_STR(__GNUC_MINOR__) "." MAILGAUGE_STR(
      __GNUC_PATCHLEVEL__);
#else
  return __VERSION__;
#endif
}

ExporterMetrics::ExporterMetrics()
    : build_info("mailgauge_build_info",
                 "A metric with a constant '1' value labeled by version, revision, branch, and "
                 "goversion from which mailgauge was built.",
                 {"version", "revision", "branch", "goversion"}),
      config_last_reload_successful("mailgauge_config_last_reload_successful",
                                    "mailgauge config loaded successfully."),
      config_last_reload_success_timestamp_seconds(
          "mailgauge_config_last_reload_success_timestamp_seconds",
          "Timestamp of the last successful configuration reload."),
      module_unknown_total("smtp_module_unknown_total",
                           "Count of unknown modules requested by probes") {
  build_info.WithLabelValues({kVersion, "", "", ToolchainVersion()}).Set(1);
}

Status ExporterMetrics::RegisterInto(Registry& registry) const {
  return RegisterAll(registry, {&module_unknown_total, &build_info, &config_last_reload_successful,
                                &config_last_reload_success_timestamp_seconds});
}

ExporterMetrics& Exporter() {
  static ExporterMetrics metrics;
  return metrics;
}

void UpdateConfigReloadMetrics(ExporterMetrics& metrics, bool success) {
  if (success) {
    metrics.config_last_reload_successful.Set(1);
    metrics.config_last_reload_success_timestamp_seconds.SetToCurrentTime();
  } else {
    metrics.config_last_reload_successful.Set(0);
  }
}

void UpdateConfigReloadMetrics(bool success) { UpdateConfigReloadMetrics(Exporter(), success); }

}  // namespace mailgauge::metrics
