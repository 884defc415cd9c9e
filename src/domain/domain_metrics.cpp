/*
 * Copies one domain report into gauges and hands them to a registry. Names and help texts sit in a
 * single set of descriptions, built on first use and shared, so a new DomainMetrics makes only its
 * gauges. Write fills them, creating labelled members for the facts the report holds, and
 * RegisterInto then passes them on. The step flag given to the constructor governs both, so
 * without it the step gauges are neither filled nor registered.
 */
#include "domain/domain_metrics.h"

#include <memory>

namespace mailgauge::domain {
namespace {

using metrics::DescriptionPtr;
using metrics::GaugeDescription;

// Made once and shared by every domain probe.
struct Descriptions {
  // A function-local static is built on the first call, and C++ makes concurrent first calls wait
  // for it, so no lock is needed. The object is const from then on.
  static const Descriptions& Get() {
    static const Descriptions descriptions;
    return descriptions;
  }
  DescriptionPtr success = GaugeDescription("probe_success", "Displays whether or not the probe was a success");
  DescriptionPtr duration =
      GaugeDescription("probe_duration_seconds", "Returns how long the probe took to complete in seconds");
  DescriptionPtr mx_hosts = GaugeDescription("probe_mx_hosts", "Number of distinct MX hosts the domain publishes");
  DescriptionPtr mx_null = GaugeDescription("probe_mx_null", "1 when the domain publishes a null MX (accepts no mail)");
  DescriptionPtr mx_success = GaugeDescription("probe_mx_success", "Whether the MX host passed every check");
  DescriptionPtr mx_starttls =
      GaugeDescription("probe_mx_starttls", "Whether the MX host offered STARTTLS and the handshake completed");
  DescriptionPtr mx_cert_expire =
      GaugeDescription("probe_mx_tls_cert_expire", "The MX host certificate's end of validity in unixtime");
  DescriptionPtr mx_pkix_valid = GaugeDescription(
      "probe_mx_tls_pkix_valid", "Whether the MX host certificate verifies for its name against the trust store");
  // The outcome is told by the label, not the value, so one metric name serves all results of a
  // host.
  DescriptionPtr dane_result =
      GaugeDescription("probe_dane_result", "DANE outcome for the MX host, as the result label");
  DescriptionPtr dane_rollover = GaugeDescription(
      "probe_dane_rollover_ready", "Whether a published TLSA record would still match after a key change");
  DescriptionPtr sts_policy =
      GaugeDescription("probe_mta_sts_policy", "The domain's MTA-STS policy mode, as the mode label");
  DescriptionPtr sts_max_age = GaugeDescription("probe_mta_sts_max_age_seconds", "The MTA-STS policy's max_age");
  DescriptionPtr sts_covered =
      GaugeDescription("probe_mta_sts_mx_covered", "Whether the MTA-STS policy's mx patterns cover the MX host");
  DescriptionPtr tlsrpt =
      GaugeDescription("probe_tlsrpt_record", "Whether the domain publishes a valid TLS-RPT record");
  DescriptionPtr step_duration = GaugeDescription("probe_smtp_step_duration_seconds",
                                                  "Duration of each step of the SMTP probe that ran, in seconds");
  DescriptionPtr failed_step =
      GaugeDescription("probe_smtp_failed_step_info", "The step at which the SMTP probe failed");
};

const Descriptions& D() { return Descriptions::Get(); }

// A false fact is still written, as 0, which keeps it apart from an unknown one, for which Write
// makes no member.
double Flag(bool value) { return value ? 1 : 0; }

}  // namespace

// These strings become values of the result label, so changing one changes the series that
// dashboards and alerts select. With no default case, a compiler that checks enum switches can
// point out a newly added result; until it has a case it would read as "not_judged".
std::string_view DaneResultName(DaneResult result) {
  switch (result) {
    case DaneResult::kVerified:
      return "verified";
    case DaneResult::kMismatch:
      return "mismatch";
    case DaneResult::kNoUsableRecords:
      return "no_usable_records";
    case DaneResult::kNoRecords:
      return "no_records";
    case DaneResult::kInsecure:
      return "insecure";
    case DaneResult::kBogus:
      return "bogus";
    case DaneResult::kNotJudged:
      break;
  }
  return "not_judged";
}

// Built like DaneResultName, but a value without a case reads as "invalid". kNone and kMissing get
// labels of their own, so the two stay distinguishable in the metrics.
std::string_view PolicyStateName(PolicyState state) {
  switch (state) {
    case PolicyState::kEnforce:
      return "enforce";
    case PolicyState::kTesting:
      return "testing";
    case PolicyState::kNone:
      return "none";
    case PolicyState::kMissing:
      return "missing";
    case PolicyState::kInvalid:
      break;
  }
  return "invalid";
}

// The label lists fix how many values Write must pass to WithLabelValues, and in which order:
// {"mx", "result"} takes the host first, then the outcome. The step gauges are constructed even
// when step_metrics is false; they are then left unused.
DomainMetrics::DomainMetrics(bool step_metrics)
    : success(D().success),
      duration_seconds(D().duration),
      mx_hosts(D().mx_hosts),
      mx_null(D().mx_null),
      mx_success(D().mx_success, {"mx"}),
      mx_starttls(D().mx_starttls, {"mx"}),
      mx_cert_expire(D().mx_cert_expire, {"mx"}),
      mx_pkix_valid(D().mx_pkix_valid, {"mx"}),
      dane_result(D().dane_result, {"mx", "result"}),
      dane_rollover(D().dane_rollover, {"mx"}),
      sts_policy(D().sts_policy, {"mode"}),
      sts_max_age(D().sts_max_age),
      sts_mx_covered(D().sts_covered, {"mx"}),
      tlsrpt_record(D().tlsrpt),
      step_duration(D().step_duration, {"mx", "step"}),
      failed_step(D().failed_step, {"mx", "step"}),
      step_metrics_(step_metrics) {}

// Meant for a fresh object, since it sets members and removes none. A second report with policy
// "testing" after one with "enforce" would leave both modes at 1.
void DomainMetrics::Write(const DomainReport& report) {
  success.Set(Flag(report.success));
  // Converts to fractional seconds: 1500 milliseconds become 1.5.
  duration_seconds.Set(std::chrono::duration<double>(report.duration).count());
  mx_hosts.Set(static_cast<double>(report.mx_hosts));
  mx_null.Set(Flag(report.null_mx));
  sts_policy.WithLabelValues({std::string(PolicyStateName(report.policy))}).Set(1);
  // A gauge without labels has no member to leave out, so this is set whatever the policy state
  // is.
  sts_max_age.Set(static_cast<double>(report.policy_max_age));
  tlsrpt_record.Set(Flag(report.tlsrpt_record));
  for (const HostReport& host : report.hosts) {
    mx_success.WithLabelValues({host.name}).Set(Flag(host.success));
    // With starttls_known set, 0 says that STARTTLS did not succeed. Without it the member is
    // absent, which says only that nothing was learned.
    if (host.starttls_known) mx_starttls.WithLabelValues({host.name}).Set(Flag(host.starttls));
    if (host.cert_not_after) mx_cert_expire.WithLabelValues({host.name}).Set(static_cast<double>(*host.cert_not_after));
    // The first test asks whether there is a result, the second reads it: a certificate that
    // failed to verify gives 0, a host that was not checked gives no member.
    if (host.pkix_valid) mx_pkix_valid.WithLabelValues({host.name}).Set(Flag(*host.pkix_valid));
    // Written for each host without a condition, so a host whose DANE state stayed open still
    // shows up, as "not_judged".
    dane_result.WithLabelValues({host.name, std::string(DaneResultName(host.dane))}).Set(1);
    if (host.rollover_ready) dane_rollover.WithLabelValues({host.name}).Set(Flag(*host.rollover_ready));
    if (host.sts_covered) sts_mx_covered.WithLabelValues({host.name}).Set(Flag(*host.sts_covered));
    // What follows in the loop is for step gauges only; a gauge wanted for each host regardless of
    // the flag belongs above this line.
    if (!step_metrics_) continue;
    for (const auto& [step, seconds] : host.step_seconds) step_duration.WithLabelValues({host.name, step}).Set(seconds);
    // An empty name means there is no failed step to report, so the host gets no member here.
    if (!host.failed_step.empty()) failed_step.WithLabelValues({host.name, host.failed_step}).Set(1);
  }
}

Status DomainMetrics::RegisterInto(metrics::Registry& registry) const {
  // A gauge added to the struct must be listed here too, or Write would fill it without it
  // reaching the registry.
  const Status status = registry.RegisterEach({&success, &duration_seconds, &mx_hosts, &mx_null, &mx_success,
                                               &mx_starttls, &mx_cert_expire, &mx_pkix_valid, &dane_result,
                                               &dane_rollover, &sts_policy, &sts_max_age, &sts_mx_covered,
                                               &tlsrpt_record});
  // Leaves on an error, which is passed on unchanged, and also on success when no step gauges were
  // asked for. The second group is tried only after the first went in, and nothing here takes the
  // first back if the second fails.
  if (!status.ok() || !step_metrics_) return status;
  return registry.RegisterEach({&step_duration, &failed_step});
}

}  // namespace mailgauge::domain
