// The gauges of one IMAP probe, made afresh for each request and written
// once from its ImapProbeReport, then registered into the request's
// registry. The outcome, address and TLS families are the SMTP probe's;
// TLS use and the step timings have IMAP names of their own.
//
// Thread safety: one request's; Write before RegisterInto, from one thread.
#pragma once

#include "metrics/core.h"
#include "probe/imap_report.h"
#include "util/status.h"

namespace mailgauge::probe {

struct ImapProbeMetrics {
  // `step_metrics`: also the step gauges.
  explicit ImapProbeMetrics(bool step_metrics = false);

  metrics::GaugeVec tls_version_info;   // probe_tls_version_info{version}
  metrics::Gauge imap_tls;              // probe_imap_tls
  metrics::Gauge tls_cert_expire;       // probe_tls_cert_expire
  metrics::GaugeVec tls_info;           // probe_tls_info{fingerprint_sha256}
  metrics::Gauge success;               // probe_success
  metrics::Gauge duration_seconds;      // probe_duration_seconds
  metrics::Gauge dns_lookup_time_seconds;  // probe_dns_lookup_time_seconds
  metrics::Gauge ip_protocol;           // probe_ip_protocol
  metrics::Gauge ip_addr_hash;          // probe_ip_addr_hash
  metrics::GaugeVec step_duration;      // probe_imap_step_duration_seconds{step}
  metrics::GaugeVec failed_step;        // probe_imap_failed_step_info{step}

  void Write(const ImapProbeReport& report);

  // Cannot fail on an empty registry.
  Status RegisterInto(metrics::Registry& registry) const;

 private:
  bool step_metrics_;
};

}  // namespace mailgauge::probe
