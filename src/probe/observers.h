// The observers every probe has: each gauge observer declares the families
// it writes, fills them from the events and registers them into the
// request's registry; the failure line's observer writes the one line on
// standard error. BuiltInObservers holds one of each for a probe request.
//
// A gauge observer's values are the request's own: overlapping probes each
// have their own set. What an observer keeps while the probe runs is
// forgotten when the probe finishes, so a set may serve probes one after
// another (its gauges then show the last values written).
//
// Thread safety: an observer belongs to one probe at a time and is called
// from its coroutine only; register it once the probe has finished.
#pragma once

#include <optional>
#include <span>
#include <tuple>

#include "metrics/core.h"
#include "probe/events.h"

namespace mailgauge::probe {

// probe_message_sent: 1 when the server accepted the test message.
class MessageSentObserver final : public ProbeObserver {
 public:
  MessageSentObserver();
  void OnFinished(const Finished& event) override;
  Status RegisterInto(metrics::Registry& registry) const override;

 private:
  metrics::Gauge message_sent_;
};

// probe_tls_version_info{version}, probe_smtp_tls, probe_tls_cert_expire
// and probe_tls_info{fingerprint_sha256}: TLS use and the TLS facts.
//
// The facts (version, certificate expiry, fingerprint) are written once the
// dialogue over TLS got past its greeting: at once after STARTTLS, and for
// implicit TLS when the first step after EHLO starts, so an implicit TLS
// probe whose greeting or EHLO fails reports TLS use and no facts.
class TlsObserver final : public ProbeObserver {
 public:
  TlsObserver();
  void OnStepStarted(const StepStarted& event) override;
  void OnTlsEstablished(const TlsEstablished& event) override;
  void OnFinished(const Finished& event) override;
  Status RegisterInto(metrics::Registry& registry) const override;

 private:
  void WriteTlsFacts(const SSL* ssl);

  metrics::GaugeVec tls_version_info_;
  metrics::Gauge smtp_tls_;
  metrics::Gauge tls_cert_expire_;
  metrics::GaugeVec tls_info_;
  const SSL* pending_tls_ = nullptr;  // facts not yet written
};

// probe_smtp_status_code and probe_smtp_enhanced_status_code: the code of
// the reply that decided the probe, and that reply's enhanced status code
// as one number (smtp::EnhancedCodeNumber). Both stay -1 when no reply
// decided it.
//
// A failed probe was decided by the reply that failed its step, a code the
// command did not wait for (the answer to "*" abandoning a refused AUTH
// changes nothing); a step that failed otherwise (lookup, connection, TLS,
// a deadline, a line refused before sending) has none. A probe that did
// not fail was decided by the last reply before QUIT: the reply to the end
// of the message text, or with quit_after that of the last step.
class StatusCodeObserver final : public ProbeObserver {
 public:
  StatusCodeObserver();
  void OnStepStarted(const StepStarted& event) override;
  void OnReplyReceived(const ReplyReceived& event) override;
  void OnStepFailed(const StepFailed& event) override;
  void OnFinished(const Finished& event) override;
  Status RegisterInto(metrics::Registry& registry) const override;

 private:
  struct Codes {
    int code = -1;
    int enhanced = -1;
  };

  metrics::Gauge status_code_;
  metrics::Gauge enhanced_status_code_;
  Codes last_;                    // the last reply that counts
  bool step_refused_ = false;     // ... came in the current step with a code not waited for
  std::optional<Codes> decided_;  // the probe's outcome is known
};

// probe_success and probe_duration_seconds: the outcome the session decided.
class OutcomeObserver final : public ProbeObserver {
 public:
  OutcomeObserver();
  void OnFinished(const Finished& event) override;
  Status RegisterInto(metrics::Registry& registry) const override;

 private:
  metrics::Gauge success_;
  metrics::Gauge duration_seconds_;
};

// probe_dns_lookup_time_seconds, probe_ip_protocol and probe_ip_addr_hash:
// the lookup's time and the first address it found.
class AddressObserver final : public ProbeObserver {
 public:
  AddressObserver();
  void OnResolved(const Resolved& event) override;
  Status RegisterInto(metrics::Registry& registry) const override;

 private:
  metrics::Gauge dns_lookup_time_seconds_;
  metrics::Gauge ip_protocol_;
  metrics::Gauge ip_addr_hash_;
};

// Writes "<the step's failure message><error text>" through the plain line
// logger when a step fails.
class FailureLineObserver final : public ProbeObserver {
 public:
  void OnStepFailed(const StepFailed& event) override;
};

// One probe request's built-in observers, held by value: one allocation
// with the request's state, and no virtual call for an event.
class BuiltInObservers {
 public:
  BuiltInObservers() = default;
  BuiltInObservers(const BuiltInObservers&) = delete;
  BuiltInObservers& operator=(const BuiltInObservers&) = delete;

  // Hands `event` to every observer of the set, in order.
  template <class Event>
  void Emit(const Event& event) {
    std::apply([&](auto&... observer) { (Deliver(observer, event), ...); }, set_);
  }

  // The families of the set, in its order; cannot fail on an empty registry.
  Status RegisterInto(metrics::Registry& registry) const {
    Status status = Status::Ok();
    std::apply([&](const auto&... observer) { (void)((status = observer.RegisterInto(registry)).ok() && ...); },
               set_);
    return status;
  }

 private:
  // Every probe's observers, in the order their families are registered.
  // A new probe gauge is one observer, added here.
  std::tuple<MessageSentObserver, TlsObserver, StatusCodeObserver, OutcomeObserver, AddressObserver,
             FailureLineObserver>
      set_;
};

// The one list of a probe's observers: the built-in set first, then the
// caller's own, held by pointer. Whoever keeps the observers keeps them
// alive until the probe has finished.
class ProbeObservers {
 public:
  ProbeObservers(BuiltInObservers& built_in, std::span<ProbeObserver* const> callers)
      : built_in_(built_in), callers_(callers) {}

  template <class Event>
  void Emit(const Event& event) const {
    built_in_.Emit(event);
    for (ProbeObserver* observer : callers_) Deliver(*observer, event);
  }

 private:
  BuiltInObservers& built_in_;
  std::span<ProbeObserver* const> callers_;
};

}  // namespace mailgauge::probe
