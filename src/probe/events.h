// What one probe reports while it runs: typed events that a ProbeSession
// hands to its observers, in the order things happen on the wire.
//
// The steps of a probe and what each is called are described once, in
// kSteps: the label that step timings and the failed-step gauge use, and the
// message that opens the failure line when the step fails. Observers turn
// the events into gauges, the failure line, a transcript or timings; the
// session decides nothing on their behalf and they decide nothing for it.
//
// Events refer to the session's own buffers: an observer that keeps
// anything copies it before returning. An observer must not throw.
//
// An observer may also declare metric families of its own, which it writes
// from the events and registers into the request's registry: a probe gauge
// is one observer.
//
// Thread safety: a session calls its observers from the probe's coroutine
// only, one event at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <openssl/ssl.h>

#include "metrics/core.h"
#include "probe/target.h"
#include "smtp/reply.h"
#include "util/frozen_texts.h"
#include "util/status.h"

namespace mailgauge::probe {

enum class Step : std::uint8_t {
  kTarget,    // taking the target apart
  kServerName,  // the request's own TLS server name (the hostname parameter)
  kAllowed,   // the module's allow-list
  kResolve,   // the address lookup
  kConnect,   // TCP
  kTls,       // the implicit TLS handshake
  kGreeting,  // the server's 220
  kEhlo,      // EHLO, or HELO after a 500/502
  kStartTls,  // STARTTLS and its handshake
  kAuth,
  kMail,
  kRcpt,
  kData,     // DATA and its 354
  kEndData,  // the message text, its terminator and the final reply
  kQuit,
};

struct StepInfo {
  Step step;
  // The step as step timings and the failed-step gauge name it; steps that
  // share a label count as one there.
  std::string_view label;
  // Opens the failure line: "<failure><error text>".
  std::string_view failure;
};

inline constexpr std::array<StepInfo, 15> kSteps = {{
    {Step::kTarget, "resolve", texts::kProbeTargetFailed},
    {Step::kServerName, "resolve", "Hostname parameter refused: "},
    {Step::kAllowed, "resolve", "Target not allowed: "},
    {Step::kResolve, "resolve", texts::kProbeLookupFailed},
    {Step::kConnect, "connect", texts::kProbeConnectFailed},
    {Step::kTls, "tls", texts::kProbeTlsFailed},
    {Step::kGreeting, "greeting", texts::kProbeEhloFailed},
    {Step::kEhlo, "ehlo", texts::kProbeEhloFailed},
    {Step::kStartTls, "starttls", texts::kProbeStartTlsFailed},
    {Step::kAuth, "auth", texts::kProbeAuthFailed},
    {Step::kMail, "mail", texts::kProbeMailFailed},
    {Step::kRcpt, "rcpt", texts::kProbeRcptFailed},
    {Step::kData, "data", texts::kProbeDataFailed},
    {Step::kEndData, "data", texts::kProbeEndDataFailed},
    {Step::kQuit, "quit", ""},
}};

constexpr const StepInfo& Describe(Step step) { return kSteps[static_cast<std::size_t>(step)]; }

constexpr bool StepTableInOrder() {
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    if (static_cast<std::size_t>(kSteps[i].step) != i) return false;
  }
  return true;
}
static_assert(StepTableInOrder(), "kSteps is indexed by Step");

// The distinct labels of kSteps, in step order: what step timings report.
inline constexpr std::array<std::string_view, 11> kStepLabels = {
    "resolve", "connect", "tls", "greeting", "ehlo", "starttls", "auth", "mail", "rcpt", "data", "quit"};

// The index of `step`'s label in kStepLabels.
constexpr std::size_t LabelIndex(Step step) {
  for (std::size_t i = 0; i < kStepLabels.size(); ++i) {
    if (kStepLabels[i] == Describe(step).label) return i;
  }
  return kStepLabels.size();
}

using Clock = std::chrono::steady_clock;

struct StepStarted {
  Step step;
  Clock::time_point at;
};

// One line the probe sent, without its CR LF; the message text after DATA
// comes as one event holding all its lines and the terminator. `secret`
// marks a line that carries credentials.
struct LineSent {
  std::string_view line;
  bool secret = false;
};

// One complete reply. The enhanced status code ("5.1.1") is worked out only
// by an observer that asks for it.
struct ReplyReceived {
  // What the reply means to the command it answers.
  enum class Verdict : std::uint8_t {
    kExpected,    // a code the command waits for
    kUnexpected,  // any other: the step fails, except that HELO follows EHLO's 500 or 502
    kIgnored,     // the answer to "*" abandoning a refused AUTH: it changes nothing
  };

  const smtp::Reply& reply;
  Verdict verdict = Verdict::kExpected;
  // The "x.y.z" opening the reply's text, or empty.
  std::string_view EnhancedCode() const { return smtp::EnhancedCode(reply); }
};

// The lookup's answer (an IP literal is its own answer, found at once).
struct Resolved {
  std::span<const ResolvedAddress> addresses;
  Clock::duration lookup_time;
};

// A TLS handshake completed, in the connect step (implicit TLS) or in
// STARTTLS. `ssl` stays valid until the probe has finished.
struct TlsEstablished {
  Step step;
  const SSL* ssl;
};

// A step failed. `reported_as` is the step whose failure message names it:
// the step itself, except for a TCP connection in implicit-TLS mode
// (reported as kTls) and a repeated EHLO after STARTTLS (reported by the
// step that needed it).
struct StepFailed {
  Step step;
  Step reported_as;
  const Status& error;  // kind and text
};

// The probe is over, connection closed: its outcome and duration, decided
// here once.
struct Finished {
  bool success;
  Clock::duration duration;
  // The server accepted the test message: false for a failed probe and
  // for one that stopped early by its settings (quit_after).
  bool message_sent;
};

class ProbeObserver {
 public:
  virtual ~ProbeObserver() = default;
  virtual void OnStepStarted(const StepStarted&) {}
  virtual void OnLineSent(const LineSent&) {}
  virtual void OnReplyReceived(const ReplyReceived&) {}
  virtual void OnResolved(const Resolved&) {}
  virtual void OnTlsEstablished(const TlsEstablished&) {}
  virtual void OnStepFailed(const StepFailed&) {}
  virtual void OnFinished(const Finished&) {}

  // Registers the families this observer writes into `registry`, once the
  // probe has finished; they must outlive the registry. Fails, as
  // Registry::Register does, when a family of the same name is there
  // already. An observer that writes no metric keeps this default.
  virtual Status RegisterInto(metrics::Registry&) const { return Status::Ok(); }
};

// Hands an event to the observer's handler for it. On an observer of a
// final type the call needs no virtual dispatch, and one that ignores the
// event costs nothing.
template <class Observer>
void Deliver(Observer& observer, const StepStarted& event) { observer.OnStepStarted(event); }
template <class Observer>
void Deliver(Observer& observer, const LineSent& event) { observer.OnLineSent(event); }
template <class Observer>
void Deliver(Observer& observer, const ReplyReceived& event) { observer.OnReplyReceived(event); }
template <class Observer>
void Deliver(Observer& observer, const Resolved& event) { observer.OnResolved(event); }
template <class Observer>
void Deliver(Observer& observer, const TlsEstablished& event) { observer.OnTlsEstablished(event); }
template <class Observer>
void Deliver(Observer& observer, const StepFailed& event) { observer.OnStepFailed(event); }
template <class Observer>
void Deliver(Observer& observer, const Finished& event) { observer.OnFinished(event); }

// Registers the families of each of `observers` in turn; stops at the first
// failure and returns it.
inline Status RegisterAll(std::span<ProbeObserver* const> observers, metrics::Registry& registry) {
  for (const ProbeObserver* observer : observers) {
    if (Status s = observer->RegisterInto(registry); !s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace mailgauge::probe
