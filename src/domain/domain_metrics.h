// The gauges of one mail-domain probe, made afresh for each request and
// written once from its DomainReport, then registered into the request's
// registry. Per-host gauges carry the host in the label `mx`, so their
// number is bounded by the module's max_hosts.
//
// Thread safety: one request's; Write before RegisterInto, from one thread.
#pragma once

#include "domain/domain_report.h"
#include "metrics/core.h"
#include "util/status.h"

namespace mailgauge::domain {

struct DomainMetrics {
  // `step_metrics`: also the per-host step gauges.
  explicit DomainMetrics(bool step_metrics = false);

  metrics::Gauge success;               // probe_success
  metrics::Gauge duration_seconds;      // probe_duration_seconds
  metrics::Gauge mx_hosts;              // probe_mx_hosts
  metrics::Gauge mx_null;               // probe_mx_null
  metrics::GaugeVec mx_success;         // probe_mx_success{mx}
  metrics::GaugeVec mx_starttls;        // probe_mx_starttls{mx}, for hosts that answered EHLO
  metrics::GaugeVec mx_cert_expire;     // probe_mx_tls_cert_expire{mx}
  metrics::GaugeVec mx_pkix_valid;      // probe_mx_tls_pkix_valid{mx}
  metrics::GaugeVec dane_result;        // probe_dane_result{mx,result}
  metrics::GaugeVec dane_rollover;      // probe_dane_rollover_ready{mx}
  metrics::GaugeVec sts_policy;         // probe_mta_sts_policy{mode}
  metrics::Gauge sts_max_age;           // probe_mta_sts_max_age_seconds
  metrics::GaugeVec sts_mx_covered;     // probe_mta_sts_mx_covered{mx}
  metrics::Gauge tlsrpt_record;         // probe_tlsrpt_record
  metrics::GaugeVec step_duration;      // probe_smtp_step_duration_seconds{mx,step}
  metrics::GaugeVec failed_step;        // probe_smtp_failed_step_info{mx,step}

  // Sets every gauge from `report`. A fact the report does not have (no
  // certificate seen, no policy) leaves its member out.
  void Write(const DomainReport& report);

  // Registers the gauges (the step gauges only when asked for). Cannot fail
  // on an empty registry.
  Status RegisterInto(metrics::Registry& registry) const;

 private:
  bool step_metrics_;
};

}  // namespace mailgauge::domain
