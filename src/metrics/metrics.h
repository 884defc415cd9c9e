// The sixteen metrics of the exporter: four process-wide exporter metrics and
// the twelve probe gauges, of which each probe request builds its own set so
// that overlapping probes never report each other's values.
//
// Thread safety: every object here may be written from any thread (values are
// atomic, gauge vectors lock); a ProbeMetrics belongs to one request.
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

// One probe request's twelve gauges, built with the reset values (status
// codes -1, vectors empty, everything else 0). Not shared between requests.
struct ProbeMetrics {
  ProbeMetrics();
  Gauge message_sent;               // probe_message_sent
  GaugeVec tls_version_info;        // probe_tls_version_info{version}
  Gauge smtp_tls;                   // probe_smtp_tls
  Gauge tls_cert_expire;            // probe_tls_cert_expire
  GaugeVec tls_info;                // probe_tls_info{fingerprint_sha256}
  Gauge smtp_status_code;           // probe_smtp_status_code
  Gauge smtp_enhanced_status_code;  // probe_smtp_enhanced_status_code
  Gauge success;                    // probe_success
  Gauge duration_seconds;           // probe_duration_seconds
  Gauge dns_lookup_time_seconds;    // probe_dns_lookup_time_seconds
  Gauge ip_protocol;                // probe_ip_protocol
  Gauge ip_addr_hash;               // probe_ip_addr_hash

  // Registers the twelve in the probe endpoint's order (the order of the
  // fields above). Cannot fail on an empty registry.
  Status RegisterInto(Registry& registry) const;
};

// The step gauges a module asks for with smtp.step_metrics: how long each
// step of the probe took, and which step failed. Served after the twelve.
struct StepMetrics {
  StepMetrics();
  GaugeVec step_duration_seconds;  // probe_smtp_step_duration_seconds{step}
  GaugeVec failed_step_info;       // probe_smtp_failed_step_info{step}

  // Cannot fail on a registry holding no more than the twelve.
  Status RegisterInto(Registry& registry) const;
};

}  // namespace mailgauge::metrics
