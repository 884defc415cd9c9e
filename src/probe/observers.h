// The observers every probe has: the one that writes the probe's gauges and
// the one that writes its failure line on standard error.
//
// Thread safety: an observer belongs to one probe and is called from its
// coroutine only.
#pragma once

#include "metrics/metrics.h"
#include "probe/events.h"

namespace mailgauge::probe {

// Writes the gauges of one probe request as the events arrive: the lookup's
// time and first address, TLS use, the TLS facts, and at the end success,
// message sent and duration.
//
// The TLS facts (version, certificate expiry, fingerprint) reach the gauges
// once the dialogue over TLS got past its greeting: at once after STARTTLS,
// and for implicit TLS when the first step after EHLO starts, so an implicit
// TLS probe whose greeting or EHLO fails reports TLS use and no facts.
class GaugeObserver final : public ProbeObserver {
 public:
  explicit GaugeObserver(metrics::ProbeMetrics& gauges) : gauges_(gauges) {}

  void OnStepStarted(const StepStarted& event) override;
  void OnResolved(const Resolved& event) override;
  void OnTlsEstablished(const TlsEstablished& event) override;
  void OnFinished(const Finished& event) override;

 private:
  void WriteTlsFacts(const SSL* ssl);

  metrics::ProbeMetrics& gauges_;
  const SSL* pending_tls_ = nullptr;  // facts not yet written
};

// Writes "<the step's failure message><error text>" through the plain line
// logger when a step fails.
class FailureLineObserver final : public ProbeObserver {
 public:
  void OnStepFailed(const StepFailed& event) override;
};

}  // namespace mailgauge::probe
