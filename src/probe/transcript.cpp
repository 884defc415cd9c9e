/*
 * Turns the events of one probe into a readable log and into step timings. For the log, handlers
 * format their event and pass it to Line, which stamps the time, applies the size cap and appends
 * to one string. Credentials are cut in OnLineSent, before the text reaches Line, using the
 * challenge state that OnReplyReceived keeps, so events must arrive in the order they happened.
 * The timing observer has at most one step open, adds up durations by label and writes its gauges
 * in OnFinished.
 */
#include "probe/transcript.h"

#include <cstdio>
#include <string>
#include <vector>

#include "probe/tls_facts.h"
#include "util/quote.h"

namespace mailgauge::probe {
namespace {

std::string SecondsText(Clock::duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6fs", std::chrono::duration<double>(elapsed).count());
  return text;
}

// Calls `visit` for each line of `text`, split at CR LF or a bare LF.
template <class Visit>
void ForEachLine(std::string_view text, Visit&& visit) {
  // Even empty text is visited once, and a final line feed yields one more, empty line: "a\r\nb\n"
  // gives "a", "b" and "".
  while (true) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

bool StartsWithAuth(std::string_view line) {
  if (line.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, so "auth" matches too. A
    // space or the end must follow, so "AUTHOR" does not match.
    if ((line[i] & ~0x20) != "AUTH"[i]) return false;
  }
  return line.size() == 4 || line[4] == ' ';
}

}  // namespace

std::vector<std::string> TlsTranscriptLines(const SSL* ssl) {
  const TlsDescription tls = DescribeTls(ssl);
  std::vector<std::string> lines;
  // The version and cipher are OpenSSL's own names and the dates come from strftime; the text
  // taken from the certificate is what needs escaping.
  lines.push_back("TLS established: " + tls.version + ", cipher " + tls.cipher);
  if (!tls.has_certificate) {
    lines.push_back("TLS certificate: none");
    return lines;
  }
  lines.push_back("TLS certificate subject: " + util::EscapeForLog(tls.subject));
  lines.push_back("TLS certificate issuer: " + util::EscapeForLog(tls.issuer));
  std::string names;
  for (const std::string& name : tls.alt_names) {
    if (!names.empty()) names += ", ";
    names += util::EscapeForLog(name);
  }
  lines.push_back("TLS certificate alternative names: " + (names.empty() ? std::string("none") : names));
  lines.push_back("TLS certificate valid from " + tls.not_before + " until " + tls.not_after);
  return lines;
}

void TranscriptObserver::Stamp() {
  const Clock::time_point now = Clock::now();
  // The first line sets the zero point, unless OnStepStarted has already taken it from its event.
  if (!start_) start_ = now;
  text_ += '[';
  text_ += SecondsText(now - *start_);
  text_ += "] ";
}

void TranscriptObserver::Line(std::string_view text, Keep keep) {
  if (keep == Keep::kWithinCap) {
    if (capped_) return;
    // The stamp and the line feed take well under 32 bytes.
    if (text_.size() + text.size() + 32 > kTranscriptCap) {
      // The line that would cross the cap is dropped whole. The notice is sent as kAlways, which
      // skips this branch, so the recursion goes one level deep and the notice appears once.
      capped_ = true;
      Line("transcript over 1 MiB: further lines are left out, only the steps and the outcome follow",
           Keep::kAlways);
      return;
    }
  }
  Stamp();
  text_.append(text);
  text_ += '\n';
}

void TranscriptObserver::OnStepStarted(const StepStarted& event) {
  if (!start_) start_ = event.at;
  // Steps sharing a label (the target, the allow-list and the lookup; DATA
  // and the message) read as one.
  const std::string_view label = Describe(event.step).label;
  if (label == last_label_) return;
  // Just a view is kept, so the label's storage must live as long as the observer.
  last_label_ = label;
  Line("step " + std::string(label), Keep::kAlways);
}

void TranscriptObserver::OnLineSent(const LineSent& event) {
  if (capped_) return;
  // One of the three is enough to hide the line. challenged_ holds until the next reply, so
  // several lines sent after one 334 are all hidden.
  const bool secret = event.secret || challenged_ || StartsWithAuth(event.line);
  if (secret) {
    std::string shown = "C: ";
    if (StartsWithAuth(event.line)) {
      // The mechanism name, never what follows it.
      const std::string_view rest = event.line.substr(event.line.size() > 4 ? 5 : 4);
      const std::string_view mechanism = rest.substr(0, rest.find(' '));
      shown += "AUTH ";
      shown += util::EscapeForLog(mechanism);
      shown += ' ';
    }
    shown += "<redacted>";
    Line(shown);
    return;
  }
  ForEachLine(event.line, [this](std::string_view line) { Line("C: " + util::EscapeForLog(line)); });
}

void TranscriptObserver::OnReplyReceived(const ReplyReceived& event) {
  challenged_ = event.reply.code == 334;
  if (capped_) return;
  const std::string code = std::to_string(event.reply.code);
  std::string_view text = event.reply.text;
  // The reply's lines as the server sent them: "250-..." until the last.
  while (true) {
    const std::size_t lf = text.find('\n');
    const bool last = lf == std::string_view::npos;
    std::string shown = "S: " + code;
    const std::string_view line = text.substr(0, lf);
    // Code 250 with the text "Hello\nSIZE" gives "S: 250-Hello" and "S: 250 SIZE"; an empty last
    // line gives the bare code without a trailing space.
    if (!last || !line.empty()) shown += last ? ' ' : '-';
    shown += util::EscapeForLog(line);
    Line(shown);
    if (last) break;
    text.remove_prefix(lf + 1);
  }
}

void TranscriptObserver::OnResolved(const Resolved& event) {
  std::string shown = "resolved in " + SecondsText(event.lookup_time) + ":";
  if (event.addresses.empty()) shown += " no address";
  for (const ResolvedAddress& address : event.addresses) {
    shown += ' ';
    shown += address.ToAddress().to_string();
  }
  Line(shown);
}

void TranscriptObserver::OnTlsEstablished(const TlsEstablished& event) {
  for (const std::string& line : TlsTranscriptLines(event.ssl)) Line(line);
}

void TranscriptObserver::OnStepFailed(const StepFailed& event) {
  std::string message(Describe(event.reported_as).failure);
  message += event.error.message();
  // The failure line's text, one transcript line per line of it.
  bool first = true;
  ForEachLine(message, [&](std::string_view line) {
    Line((first ? "failed: " : "        ") + util::EscapeForLog(line, util::LogText::kMessage),
         first ? Keep::kAlways : Keep::kWithinCap);
    first = false;
  });
}

void TranscriptObserver::OnFinished(const Finished& event) {
  Line(std::string(event.success ? "probe succeeded" : "probe failed") + " after " + SecondsText(event.duration),
       Keep::kAlways);
}

StepTimingObserver::StepTimingObserver()
    : step_duration_seconds_("probe_smtp_step_duration_seconds",
                             "Duration of each step of the SMTP probe that ran, in seconds", {"step"}),
      failed_step_info_("probe_smtp_failed_step_info", "The step at which the SMTP probe failed", {"step"}) {}

Status StepTimingObserver::RegisterInto(metrics::Registry& registry) const {
  if (Status s = registry.Register(step_duration_seconds_); !s.ok()) return s;
  return registry.Register(failed_step_info_);
}

void StepTimingObserver::CloseOpenStep(Clock::time_point at) {
  if (!open_) return;
  // Steps with the same label share a slot: 0.2 s and then 0.3 s make 0.5 s. An empty slot means
  // that no step with the label ran, which a zero duration could not tell.
  std::optional<Clock::duration>& spent = spent_[LabelIndex(*open_)];
  spent = spent.value_or(Clock::duration::zero()) + (at - opened_at_);
  open_.reset();
}

void StepTimingObserver::OnStepStarted(const StepStarted& event) {
  CloseOpenStep(event.at);
  open_ = event.step;
  opened_at_ = event.at;
}

void StepTimingObserver::OnStepFailed(const StepFailed& event) {
  // Closing the step here keeps the time between the failure and the end of the probe out of its
  // duration.
  CloseOpenStep(Clock::now());
  failed_ = event.step;
}

void StepTimingObserver::OnFinished(const Finished&) {
  CloseOpenStep(Clock::now());
  for (std::size_t i = 0; i < spent_.size(); ++i) {
    if (!spent_[i]) continue;
    step_duration_seconds_.WithLabelValues({std::string(kStepLabels[i])})
        .Set(std::chrono::duration<double>(*spent_[i]).count());
  }
  if (failed_) failed_step_info_.WithLabelValues({std::string(Describe(*failed_).label)}).Set(1);
}

}  // namespace mailgauge::probe
