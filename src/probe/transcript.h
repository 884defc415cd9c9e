// Observers a probe request asks for: the debug transcript of `debug=true`
// and the step timings of `smtp.step_metrics`. Neither exists for a request
// that does not ask, so a plain probe pays nothing for them.
//
// Thread safety: an observer belongs to one probe and is called from its
// coroutine only; read its results once the probe has finished.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "metrics/core.h"
#include "probe/events.h"

namespace mailgauge::probe {

inline constexpr std::size_t kTranscriptCap = 1 << 20;

// The transcript's lines about an established TLS session: the version and
// cipher, then the server certificate's subject, issuer, alternative names
// and validity (or that it presented none). Names from the certificate are
// escaped. Shared by the SMTP and IMAP transcripts so that both read alike.
std::vector<std::string> TlsTranscriptLines(const SSL* ssl);

// The probe's log for a person: each step with its time offset from the
// start of the probe, the resolved addresses, every line sent ("C: ") and
// received ("S: "), the TLS version, cipher and the server certificate's
// subject, issuer, alternative names and validity, the failure line if any,
// and the outcome. Text from the server is escaped, one line per line.
//
// A transcript holds at most kTranscriptCap bytes of lines: past that, a
// line says so once, and only the steps, the failure line's first line and
// the outcome follow (a server's replies would otherwise make it any size).
//
// Credentials never appear: a line marked secret, an AUTH command and every
// line sent in answer to a 334 challenge read "<redacted>" (an AUTH command
// keeps its mechanism name: "AUTH PLAIN <redacted>").
class TranscriptObserver final : public ProbeObserver {
 public:
  void OnStepStarted(const StepStarted& event) override;
  void OnLineSent(const LineSent& event) override;
  void OnReplyReceived(const ReplyReceived& event) override;
  void OnResolved(const Resolved& event) override;
  void OnTlsEstablished(const TlsEstablished& event) override;
  void OnStepFailed(const StepFailed& event) override;
  void OnFinished(const Finished& event) override;

  // Everything so far, each line ending in a line feed.
  const std::string& text() const { return text_; }

 private:
  // Whether a line stays past the cap: what the probe did and how it ended.
  enum class Keep { kWithinCap, kAlways };

  // Opens a line with the time offset of now.
  void Stamp();
  void Line(std::string_view text, Keep keep = Keep::kWithinCap);

  std::string text_;
  std::optional<Clock::time_point> start_;
  std::string_view last_label_;
  bool challenged_ = false;  // the last reply was 334: the next line answers it
  bool capped_ = false;      // the cap was reached: only kept lines follow
};

// Step timings: probe_smtp_step_duration_seconds{step}, how long each step
// ran (steps sharing a label add up), and probe_smtp_failed_step_info{step},
// which step failed, written when the probe finishes. A step runs from its
// start to the next step's start, its failure or the end of the probe;
// steps that did not run get no member.
class StepTimingObserver final : public ProbeObserver {
 public:
  StepTimingObserver();

  void OnStepStarted(const StepStarted& event) override;
  void OnStepFailed(const StepFailed& event) override;
  void OnFinished(const Finished& event) override;
  Status RegisterInto(metrics::Registry& registry) const override;

  // The gauges as the probe left them, for a caller that reports the
  // timings its own way (the mail-domain probe, per MX host).
  const metrics::GaugeVec& step_duration_seconds() const { return step_duration_seconds_; }
  const metrics::GaugeVec& failed_step_info() const { return failed_step_info_; }

 private:
  void CloseOpenStep(Clock::time_point at);

  metrics::GaugeVec step_duration_seconds_;
  metrics::GaugeVec failed_step_info_;
  std::array<std::optional<Clock::duration>, kStepLabels.size()> spent_{};
  std::optional<Step> open_;
  Clock::time_point opened_at_{};
  std::optional<Step> failed_;
};

}  // namespace mailgauge::probe
