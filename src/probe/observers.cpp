/*
 * Turns the events of a running probe into gauge values, and a failed step into one line on
 * standard error. Constructors build the gauges on descriptions shared between requests, event
 * handlers fill them, and RegisterInto hands them to the request's registry. Two observers carry
 * state from event to event: one holds a borrowed TLS session until its facts may be read, the
 * other follows the replies until the outcome is known. Both need the events in the order things
 * happened, with Finished last, since it clears that state.
 */
#include "probe/observers.h"

#include <memory>
#include <string>

#include "probe/line_logger.h"
#include "probe/tls_facts.h"
#include "smtp/reply.h"

namespace mailgauge::probe {
namespace {

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// A gauge's description, made by the first probe and shared by every later
// one, so that a request's own gauges copy no text. `make` is a lambda
// naming the family: each lambda is a type of its own, hence one static
// per family.
template <class Make>
const metrics::DescriptionPtr& Shared(Make make) {
  // The static is initialised once even when several threads arrive together, and later calls
  // never run `make`. Two families passed through the same callable type, such as a function
  // pointer, would both get the first one's description.
  static const metrics::DescriptionPtr description = metrics::GaugeDescription(make().name, make().help);
  return description;
}

struct Family {
  const char* name;
  const char* help;
};

}  // namespace

MessageSentObserver::MessageSentObserver()
    : message_sent_(Shared([] { return Family{"probe_message_sent", "Indicates if the message was sent successfully"}; })) {}

// A probe that quit_after ends before the message text succeeds and still shows 0 here.
void MessageSentObserver::OnFinished(const Finished& event) { message_sent_.Set(event.message_sent ? 1 : 0); }

Status MessageSentObserver::RegisterInto(metrics::Registry& registry) const {
  return registry.Register(message_sent_);
}

TlsObserver::TlsObserver()
    : tls_version_info_(Shared([] { return Family{"probe_tls_version_info", "Contains the TLS version used"}; }),
                        {"version"}),
      smtp_tls_(Shared([] { return Family{"probe_smtp_tls", "Indicates if TLS was used"}; })),
      tls_cert_expire_(
          Shared([] { return Family{"probe_tls_cert_expire", "Returns the TLS cert expire in unixtime"}; })),
      tls_info_(Shared([] { return Family{"probe_tls_info", "Contains certificate information"}; }),
                {"fingerprint_sha256"}) {}

void TlsObserver::OnStepStarted(const StepStarted& event) {
  // Relies on the declaration order of Step. With implicit TLS the greeting and EHLO steps leave
  // the session pending, and the start of AUTH or MAIL, say, writes the facts. Clearing the
  // pointer makes that happen once per handshake.
  if (pending_tls_ != nullptr && event.step > Step::kStartTls) {
    WriteTlsFacts(pending_tls_);
    pending_tls_ = nullptr;
  }
}

void TlsObserver::OnTlsEstablished(const TlsEstablished& event) {
  smtp_tls_.Set(1);
  if (event.step == Step::kStartTls) {
    WriteTlsFacts(event.ssl);
  } else {
    pending_tls_ = event.ssl;
  }
}

// The connection, and with it the handshake's facts, are gone.
void TlsObserver::OnFinished(const Finished&) { pending_tls_ = nullptr; }

void TlsObserver::WriteTlsFacts(const SSL* ssl) {
  const TlsFacts facts = ReadTlsFacts(ssl);
  tls_version_info_.WithLabelValues({std::to_string(facts.version)}).Set(1);
  // Without a fingerprint the expiry is left unwritten too; the version does not depend on either.
  if (!facts.fingerprint.empty()) {
    if (facts.not_after) tls_cert_expire_.Set(static_cast<double>(*facts.not_after));
    tls_info_.WithLabelValues({facts.fingerprint}).Set(1);
  }
}

Status TlsObserver::RegisterInto(metrics::Registry& registry) const {
  return registry.RegisterEach({&tls_version_info_, &smtp_tls_, &tls_cert_expire_, &tls_info_});
}

StatusCodeObserver::StatusCodeObserver()
    : status_code_(Shared([] { return Family{"probe_smtp_status_code", "Response smtp status code"}; })),
      enhanced_status_code_(Shared(
          [] { return Family{"probe_smtp_enhanced_status_code", "Response smtp enhanced status code"}; })) {
  status_code_.Set(-1);
  enhanced_status_code_.Set(-1);
}

void StatusCodeObserver::OnStepStarted(const StepStarted& event) {
  if (decided_) return;
  // QUIT follows the outcome: its reply never decides it.
  if (event.step == Step::kQuit) {
    decided_ = last_;
    return;
  }
  // Only the refusal mark belongs to the step; last_ is kept, because a later success is decided
  // by the newest reply.
  step_refused_ = false;
}

void StatusCodeObserver::OnReplyReceived(const ReplyReceived& event) {
  if (decided_ || event.verdict == ReplyReceived::Verdict::kIgnored) return;
  last_ = {event.reply.code, smtp::EnhancedCodeNumber(event.reply)};
  // A later reply in the same step (HELO after a refused EHLO) replaces it.
  step_refused_ = event.verdict == ReplyReceived::Verdict::kUnexpected;
}

void StatusCodeObserver::OnStepFailed(const StepFailed&) {
  // RCPT answered with 550 yields 550. If RCPT instead times out after MAIL got 250, the mark is
  // false and both codes become -1, so the old 250 is not taken for the cause. A later failure
  // cannot replace the first decision.
  if (!decided_) decided_ = step_refused_ ? last_ : Codes{};
}

void StatusCodeObserver::OnFinished(const Finished&) {
  // Nothing is decided yet when the probe neither failed nor started QUIT, as when the session is
  // no longer usable after its last command; the last reply then counts, or -1 if there was none.
  const Codes codes = decided_.value_or(last_);
  status_code_.Set(codes.code);
  enhanced_status_code_.Set(codes.enhanced);
  last_ = {};
  step_refused_ = false;
  decided_.reset();
}

Status StatusCodeObserver::RegisterInto(metrics::Registry& registry) const {
  return registry.RegisterEach({&status_code_, &enhanced_status_code_});
}

OutcomeObserver::OutcomeObserver()
    : success_(Shared([] { return Family{"probe_success", "Displays whether or not the probe was a success"}; })),
      duration_seconds_(Shared([] {
        return Family{"probe_duration_seconds", "Returns how long the probe took to complete in seconds"};
      })) {}

void OutcomeObserver::OnFinished(const Finished& event) {
  success_.Set(event.success ? 1 : 0);
  duration_seconds_.Set(Seconds(event.duration));
}

Status OutcomeObserver::RegisterInto(metrics::Registry& registry) const {
  return registry.RegisterEach({&success_, &duration_seconds_});
}

AddressObserver::AddressObserver()
    : dns_lookup_time_seconds_(Shared([] {
        return Family{"probe_dns_lookup_time_seconds", "Returns the time taken for probe dns lookup in seconds"};
      })),
      ip_protocol_(
          Shared([] { return Family{"probe_ip_protocol", "Specifies whether probe ip protocol IP4 or IP6"}; })),
      ip_addr_hash_(Shared([] {
        return Family{"probe_ip_addr_hash",
                      "Specifies the hash of IP address. It's useful to detect if the IP address changes."};
      })) {}

void AddressObserver::OnResolved(const Resolved& event) {
  dns_lookup_time_seconds_.Set(Seconds(event.lookup_time));
  // An empty result still reports the lookup time but leaves the address gauges untouched.
  if (event.addresses.empty()) return;
  const ResolvedAddress& first = event.addresses.front();
  ip_protocol_.Set(first.IsIPv4() ? 4 : 6);
  // Only the first `size` bytes belong to the address, so the hash must not run over the whole
  // array. A double holds a 32-bit value exactly.
  ip_addr_hash_.Set(static_cast<double>(Fnv1a32(first.bytes.data(), first.size)));
}

Status AddressObserver::RegisterInto(metrics::Registry& registry) const {
  return registry.RegisterEach({&dns_lookup_time_seconds_, &ip_protocol_, &ip_addr_hash_});
}

void FailureLineObserver::OnStepFailed(const StepFailed& event) {
  // The reported step can differ from the failed one: a refused connection under implicit TLS is
  // described as a TLS failure.
  std::string message(Describe(event.reported_as).failure);
  message += event.error.message();
  LogLine(message);
}

}  // namespace mailgauge::probe
