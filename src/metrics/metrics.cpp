#include "metrics/metrics.h"

namespace mailgauge::metrics {
namespace {

#define MAILGAUGE_STR2(x) #x
#define MAILGAUGE_STR(x) MAILGAUGE_STR2(x)

Status RegisterAll(Registry& registry, std::initializer_list<const Collector*> collectors) {
  for (const Collector* c : collectors) {
    if (Status s = registry.Register(*c); !s.ok()) return s;
  }
  return Status::Ok();
}

// Made during static initialisation so that the counter's creation time is
// the process start and the build information exists before main runs.
[[maybe_unused]] const ExporterMetrics& kCreatedAtStart = Exporter();

DescriptionPtr GaugeDescription(std::string name, std::string help) {
  return std::make_shared<const MetricDescription>(std::move(name), std::move(help),
                                                   MetricType::kGauge);
}

// The probe gauges' descriptions, made once and shared by every probe.
struct ProbeDescriptions {
  static const ProbeDescriptions& Get() {
    static const ProbeDescriptions descriptions;
    return descriptions;
  }

  DescriptionPtr message_sent =
      GaugeDescription("probe_message_sent", "Indicates if the message was sent successfully");
  DescriptionPtr tls_version_info =
      GaugeDescription("probe_tls_version_info", "Contains the TLS version used");
  DescriptionPtr smtp_tls = GaugeDescription("probe_smtp_tls", "Indicates if TLS was used");
  DescriptionPtr tls_cert_expire =
      GaugeDescription("probe_tls_cert_expire", "Returns the TLS cert expire in unixtime");
  DescriptionPtr tls_info =
      GaugeDescription("probe_tls_info", "Contains certificate information");
  DescriptionPtr smtp_status_code =
      GaugeDescription("probe_smtp_status_code", "Response smtp status code");
  DescriptionPtr smtp_enhanced_status_code = GaugeDescription(
      "probe_smtp_enhanced_status_code", "Response smtp enhanced status code");
  DescriptionPtr success =
      GaugeDescription("probe_success", "Displays whether or not the probe was a success");
  DescriptionPtr duration_seconds = GaugeDescription(
      "probe_duration_seconds", "Returns how long the probe took to complete in seconds");
  DescriptionPtr dns_lookup_time_seconds = GaugeDescription(
      "probe_dns_lookup_time_seconds", "Returns the time taken for probe dns lookup in seconds");
  DescriptionPtr ip_protocol = GaugeDescription(
      "probe_ip_protocol", "Specifies whether probe ip protocol IP4 or IP6");
  DescriptionPtr ip_addr_hash =
      GaugeDescription("probe_ip_addr_hash",
                       "Specifies the hash of IP address. It's useful to detect if the IP address "
                       "changes.");
};

}  // namespace

const char* const kVersion = MAILGAUGE_VERSION;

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

ProbeMetrics::ProbeMetrics()
    : message_sent(ProbeDescriptions::Get().message_sent),
      tls_version_info(ProbeDescriptions::Get().tls_version_info, {"version"}),
      smtp_tls(ProbeDescriptions::Get().smtp_tls),
      tls_cert_expire(ProbeDescriptions::Get().tls_cert_expire),
      tls_info(ProbeDescriptions::Get().tls_info, {"fingerprint_sha256"}),
      smtp_status_code(ProbeDescriptions::Get().smtp_status_code),
      smtp_enhanced_status_code(ProbeDescriptions::Get().smtp_enhanced_status_code),
      success(ProbeDescriptions::Get().success),
      duration_seconds(ProbeDescriptions::Get().duration_seconds),
      dns_lookup_time_seconds(ProbeDescriptions::Get().dns_lookup_time_seconds),
      ip_protocol(ProbeDescriptions::Get().ip_protocol),
      ip_addr_hash(ProbeDescriptions::Get().ip_addr_hash) {
  smtp_status_code.Set(-1);
  smtp_enhanced_status_code.Set(-1);
}

Status ProbeMetrics::RegisterInto(Registry& registry) const {
  return RegisterAll(registry, {&message_sent, &tls_version_info, &smtp_tls, &tls_cert_expire,
                                &tls_info, &smtp_status_code, &smtp_enhanced_status_code, &success,
                                &duration_seconds, &dns_lookup_time_seconds, &ip_protocol,
                                &ip_addr_hash});
}

StepMetrics::StepMetrics()
    : step_duration_seconds("probe_smtp_step_duration_seconds",
                            "Duration of each step of the SMTP probe that ran, in seconds", {"step"}),
      failed_step_info("probe_smtp_failed_step_info", "The step at which the SMTP probe failed", {"step"}) {}

Status StepMetrics::RegisterInto(Registry& registry) const {
  return RegisterAll(registry, {&step_duration_seconds, &failed_step_info});
}

}  // namespace mailgauge::metrics
