/*
 * Turns a finished probe report into the gauges of one scrape. The names and help texts live in
 * one table built on first use, and the constructor ties each gauge of a new ImapProbeMetrics to
 * its entry there. Write then copies the report's values in, skipping what the probe did not find
 * out, and RegisterInto hands the gauges to a registry. The flag kept in step_metrics_ governs
 * both methods alike, so the two step families are either written and registered or neither.
 */
#include "probe/imap_probe_metrics.h"

#include <memory>
#include <string>

namespace mailgauge::probe {
namespace {

using metrics::DescriptionPtr;
using metrics::GaugeDescription;

// Made once and shared by every IMAP probe; the texts of the families the
// SMTP probe has too are its texts.
struct Descriptions {
  // The function-local static is built by the first caller, and C++ makes concurrent first calls
  // wait for it, so requests on several threads share one table without a lock here.
  static const Descriptions& Get() {
    static const Descriptions descriptions;
    return descriptions;
  }
  DescriptionPtr tls_version_info = GaugeDescription("probe_tls_version_info", "Contains the TLS version used");
  DescriptionPtr imap_tls = GaugeDescription("probe_imap_tls", "Indicates if TLS was used");
  DescriptionPtr tls_cert_expire = GaugeDescription("probe_tls_cert_expire", "Returns the TLS cert expire in unixtime");
  DescriptionPtr tls_info = GaugeDescription("probe_tls_info", "Contains certificate information");
  DescriptionPtr success = GaugeDescription("probe_success", "Displays whether or not the probe was a success");
  DescriptionPtr duration =
      GaugeDescription("probe_duration_seconds", "Returns how long the probe took to complete in seconds");
  DescriptionPtr dns_lookup =
      GaugeDescription("probe_dns_lookup_time_seconds", "Returns the time taken for probe dns lookup in seconds");
  DescriptionPtr ip_protocol = GaugeDescription("probe_ip_protocol", "Specifies whether probe ip protocol IP4 or IP6");
  DescriptionPtr ip_addr_hash = GaugeDescription(
      "probe_ip_addr_hash", "Specifies the hash of IP address. It's useful to detect if the IP address changes.");
  DescriptionPtr step_duration = GaugeDescription("probe_imap_step_duration_seconds",
                                                  "Duration of each step of the IMAP probe that ran, in seconds");
  DescriptionPtr failed_step =
      GaugeDescription("probe_imap_failed_step_info", "The step at which the IMAP probe failed");
};

const Descriptions& D() { return Descriptions::Get(); }

}  // namespace

ImapProbeMetrics::ImapProbeMetrics(bool step_metrics)
    : tls_version_info(D().tls_version_info, {"version"}),
      imap_tls(D().imap_tls),
      tls_cert_expire(D().tls_cert_expire),
      tls_info(D().tls_info, {"fingerprint_sha256"}),
      success(D().success),
      duration_seconds(D().duration),
      dns_lookup_time_seconds(D().dns_lookup),
      ip_protocol(D().ip_protocol),
      ip_addr_hash(D().ip_addr_hash),
      step_duration(D().step_duration, {"step"}),
      failed_step(D().failed_step, {"step"}),
      step_metrics_(step_metrics) {}

void ImapProbeMetrics::Write(const ImapProbeReport& report) {
  success.Set(report.success ? 1 : 0);
  duration_seconds.Set(std::chrono::duration<double>(report.duration).count());
  dns_lookup_time_seconds.Set(std::chrono::duration<double>(report.lookup_time).count());
  if (report.address) {
    // Without an address, as after a failed lookup, both address gauges keep the value they were
    // constructed with.
    ip_protocol.Set(report.address->IsIPv4() ? 4 : 6);
    // Only the first size bytes are hashed. A 32-bit hash fits a double exactly, so two different
    // hashes never become the same gauge value.
    ip_addr_hash.Set(static_cast<double>(Fnv1a32(report.address->bytes.data(), report.address->size)));
  }
  imap_tls.Set(report.tls ? 1 : 0);
  if (report.tls_facts) {
    // The version is carried by the label, and the value is a constant 1.
    tls_version_info.WithLabelValues({std::to_string(report.tls_facts->version)}).Set(1);
    // An empty fingerprint leaves out the expiry as well, even if not_after is set.
    if (!report.tls_facts->fingerprint.empty()) {
      if (report.tls_facts->not_after) tls_cert_expire.Set(static_cast<double>(*report.tls_facts->not_after));
      tls_info.WithLabelValues({report.tls_facts->fingerprint}).Set(1);
    }
  }
  if (!step_metrics_) return;
  // A step that ran twice arrives here as one entry with its times added, so each label is set
  // once.
  for (const auto& [step, seconds] : report.step_seconds) step_duration.WithLabelValues({step}).Set(seconds);
  if (!report.failed_step.empty()) failed_step.WithLabelValues({report.failed_step}).Set(1);
}

Status ImapProbeMetrics::RegisterInto(metrics::Registry& registry) const {
  const Status status = registry.RegisterEach({&tls_version_info, &imap_tls, &tls_cert_expire, &tls_info, &success,
                                               &duration_seconds, &dns_lookup_time_seconds, &ip_protocol,
                                               &ip_addr_hash});
  // A failed first batch returns at once, and the step gauges are then not offered to the
  // registry.
  if (!status.ok() || !step_metrics_) return status;
  return registry.RegisterEach({&step_duration, &failed_step});
}

}  // namespace mailgauge::probe
