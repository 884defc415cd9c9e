#include "probe/observers.h"

#include <string>

#include "probe/line_logger.h"
#include "probe/tls_facts.h"

namespace mailgauge::probe {
namespace {

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

}  // namespace

void GaugeObserver::OnStepStarted(const StepStarted& event) {
  if (pending_tls_ != nullptr && event.step > Step::kStartTls) {
    WriteTlsFacts(pending_tls_);
    pending_tls_ = nullptr;
  }
}

void GaugeObserver::OnResolved(const Resolved& event) {
  gauges_.dns_lookup_time_seconds.Set(Seconds(event.lookup_time));
  if (event.addresses.empty()) return;
  const ResolvedAddress& first = event.addresses.front();
  gauges_.ip_protocol.Set(first.IsIPv4() ? 4 : 6);
  gauges_.ip_addr_hash.Set(static_cast<double>(Fnv1a32(first.bytes.data(), first.size)));
}

void GaugeObserver::OnTlsEstablished(const TlsEstablished& event) {
  gauges_.smtp_tls.Set(1);
  if (event.step == Step::kStartTls) {
    WriteTlsFacts(event.ssl);
  } else {
    pending_tls_ = event.ssl;
  }
}

void GaugeObserver::OnFinished(const Finished& event) {
  gauges_.success.Set(event.success ? 1 : 0);
  gauges_.message_sent.Set(event.message_sent ? 1 : 0);
  gauges_.duration_seconds.Set(Seconds(event.duration));
}

void GaugeObserver::WriteTlsFacts(const SSL* ssl) {
  const TlsFacts facts = ReadTlsFacts(ssl);
  gauges_.tls_version_info.WithLabelValues({std::to_string(facts.version)}).Set(1);
  if (!facts.fingerprint.empty()) {
    if (facts.not_after) gauges_.tls_cert_expire.Set(static_cast<double>(*facts.not_after));
    gauges_.tls_info.WithLabelValues({facts.fingerprint}).Set(1);
  }
}

void FailureLineObserver::OnStepFailed(const StepFailed& event) {
  std::string message(Describe(event.reported_as).failure);
  message += event.error.message();
  LogLine(message);
}

}  // namespace mailgauge::probe
