// The exporter's own metrics, which the metrics path serves. (A probe's
// gauges belong to the probe's observers, src/probe/observers.h.)
//
// Thread safety: every object here may be written from any thread (values are
// atomic, gauge vectors lock).
#pragma once

#include <string>

#include "metrics/core.h"

namespace mailgauge::metrics {

// The program's version text: the project version in CMakeLists.txt. Shown in
// mailgauge_build_info and on the landing page.
extern const char* const kVersion;

// The toolchain release that built this binary, e.g. "g++ 12.2.0".
std::string ToolchainVersion();

// The exporter's own metrics. The process-wide set (Exporter()) is created
// during static initialisation, before main runs, with the build information
// already set; further instances (tests) start the same way.
struct ExporterMetrics {
  ExporterMetrics();

  GaugeVec build_info;                                 // mailgauge_build_info
  Gauge config_last_reload_successful;                 // mailgauge_config_last_reload_successful
  Gauge config_last_reload_success_timestamp_seconds;  // mailgauge_config_last_reload_success_timestamp_seconds
  Counter module_unknown_total;                        // smtp_module_unknown_total

  // Registers the four in the order the metrics path serves them:
  // smtp_module_unknown_total, mailgauge_build_info,
  // mailgauge_config_last_reload_successful, then the timestamp.
  // Cannot fail on an empty registry.
  Status RegisterInto(Registry& registry) const;
};
ExporterMetrics& Exporter();

// Records the outcome of a configuration load: true sets the flag to 1 and
// then the timestamp to now; false sets the flag to 0 and keeps the timestamp.
void UpdateConfigReloadMetrics(bool success);
void UpdateConfigReloadMetrics(ExporterMetrics& metrics, bool success);

}  // namespace mailgauge::metrics
