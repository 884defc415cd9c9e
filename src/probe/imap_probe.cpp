// The IMAP probe of a `prober: imap` module: one ImapSession from lookup to
// LOGOUT, recorded into an ImapProbeReport.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "config/target_allowlist.h"
#include "probe/imap_session.h"
#include "probe/ip_family.h"
#include "probe/line_logger.h"
#include "probe/probe.h"
#include "probe/shared_state.h"
#include "probe/transcript.h"
#include "util/host_port.h"
#include "util/quote.h"

namespace mailgauge::probe {
namespace asio = boost::asio;

namespace {

std::string SecondsText(Clock::duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6fs", std::chrono::duration<double>(elapsed).count());
  return text;
}

// What the probe and its session report, turned into the report as it
// happens: the step timings, the TLS facts and, when asked for, the
// transcript (bounded by kTranscriptCap, as the SMTP probe's is). The
// session hands over its commands with the login already redacted.
class ImapProbeRecorder final : public ImapObserver {
 public:
  ImapProbeRecorder(ImapProbeReport& report, bool transcript) : report_(report), transcript_(transcript) {}

  // A step of the probe's own (the lookup) or of the session.
  void Step(std::string_view label, Clock::time_point at) {
    if (!start_) start_ = at;
    CloseStep(at);
    open_.assign(label);
    opened_at_ = at;
    Line("step " + open_, Keep::kAlways);
  }

  void OnStepStarted(const ImapStepStarted& event) override { Step(ImapStepName(event.step), event.at); }

  void OnLineSent(const ImapLineSent& event) override { Lines("C: ", event.line); }

  void OnResponseReceived(const ImapResponseReceived& event) override { Lines("S: ", event.raw); }

  void OnTlsEstablished(const ImapTlsEstablished& event) override {
    report_.tls = true;
    report_.tls_facts = ReadTlsFacts(event.ssl);
    if (!transcript_) return;
    for (const std::string& line : TlsTranscriptLines(event.ssl)) Line(line);
  }

  void Resolved(std::span<const ResolvedAddress> addresses, Clock::duration lookup_time) {
    report_.lookup_time = lookup_time;
    if (!addresses.empty()) report_.address = addresses.front();
    std::string shown = "resolved in " + SecondsText(lookup_time) + ":";
    if (addresses.empty()) shown += " no address";
    for (const ResolvedAddress& address : addresses) {
      shown += ' ';
      shown += address.ToAddress().to_string();
    }
    Line(shown);
  }

  // The probe failed in the open step: the one line on standard error.
  void Failed(const std::string& line) {
    report_.failed_step = open_;
    CloseStep(Clock::now());
    LogLine(line);
    Line("failed: " + util::EscapeForLog(line, util::LogText::kMessage), Keep::kAlways);
  }

  void Finish(bool success, Clock::time_point began) {
    const Clock::time_point now = Clock::now();
    CloseStep(now);
    report_.success = success;
    report_.duration = now - began;
    Line(std::string(success ? "probe succeeded" : "probe failed") + " after " + SecondsText(report_.duration),
         Keep::kAlways);
  }

 private:
  enum class Keep { kWithinCap, kAlways };

  void CloseStep(Clock::time_point at) {
    if (open_.empty()) return;
    const double seconds = std::chrono::duration<double>(at - opened_at_).count();
    auto& steps = report_.step_seconds;
    auto found = std::find_if(steps.begin(), steps.end(), [&](const auto& step) { return step.first == open_; });
    if (found == steps.end()) {
      steps.emplace_back(open_, seconds);
    } else {
      found->second += seconds;
    }
    open_.clear();
  }

  // Each line of `text` (split at CR LF or LF: a literal may hold several).
  void Lines(std::string_view prefix, std::string_view text) {
    if (!transcript_ || capped_) return;
    while (true) {
      const std::size_t lf = text.find('\n');
      std::string_view line = text.substr(0, lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      Line(std::string(prefix) + util::EscapeForLog(line));
      if (lf == std::string_view::npos) return;
      text.remove_prefix(lf + 1);
    }
  }

  void Line(std::string_view text, Keep keep = Keep::kWithinCap) {
    if (!transcript_) return;
    if (keep == Keep::kWithinCap) {
      if (capped_) return;
      if (report_.transcript.size() + text.size() + 32 > kTranscriptCap) {
        capped_ = true;
        Line("transcript over 1 MiB: further lines are left out, only the steps and the outcome follow",
             Keep::kAlways);
        return;
      }
    }
    const Clock::time_point now = Clock::now();
    if (!start_) start_ = now;
    report_.transcript += '[' + SecondsText(now - *start_) + "] ";
    report_.transcript.append(text);
    report_.transcript += '\n';
  }

  ImapProbeReport& report_;
  bool transcript_;
  bool capped_ = false;
  std::optional<Clock::time_point> start_;
  std::string open_;  // the step running, or empty
  Clock::time_point opened_at_{};
};

// The probe's steps up to the selected mailbox; false (after recording the
// failure) at the first one that fails. `session` is logged out by the
// caller.
asio::awaitable<bool> Converse(detail::SharedState& shared, Clock::time_point deadline, const std::string& target,
                               const config::ImapProbeSettings& settings, const std::string& requested_server_name,
                               ImapSession& session, ImapProbeRecorder& recorder) {
  const config::ImapSettings& mailbox = settings.mailbox;
  recorder.Step("resolve", Clock::now());
  const auto split = util::SplitHostPort(target);
  if (!split.ok()) {
    recorder.Failed("IMAP resolve failed: " + detail::TargetError(target, split.status()).message());
    co_return false;
  }
  const std::string host(split->host);
  // The name the certificate must carry decides who receives the password:
  // a request may choose it only where the module says so.
  if (!requested_server_name.empty() && !mailbox.tls_config.allow_hostname_override) {
    recorder.Failed("Hostname parameter refused: the module does not set tls_config.allow_hostname_override");
    co_return false;
  }
  const Result<std::uint16_t> port = detail::ParsePort(std::string(split->port), shared.services);
  if (settings.allowed_targets &&
      !config::TargetAllowed(*settings.allowed_targets, host,
                             port.ok() ? std::optional<std::uint16_t>(*port) : std::nullopt)) {
    recorder.Failed("Target not allowed: " + util::EscapeForLog(target) + " matches no entry of allowed_targets");
    co_return false;
  }
  if (!port.ok()) {
    recorder.Failed("IMAP resolve failed: " + port.status().message());
    co_return false;
  }

  const Clock::time_point lookup_start = Clock::now();
  const AddressFamily preferred = FamilyOf(settings.ip_protocol);
  const bool fallback = settings.ip_protocol_fallback.value_or(true);
  Result<std::vector<ResolvedAddress>> looked_up = co_await shared.resolver.Lookup(host, deadline, preferred);
  // An IP literal comes back whatever the family asked for.
  if (looked_up.ok()) std::erase_if(*looked_up, [&](const ResolvedAddress& a) { return !OfFamily(a, preferred); });
  if (preferred != AddressFamily::kAny && fallback && (!looked_up.ok() || looked_up->empty())) {
    looked_up = co_await shared.resolver.Lookup(host, deadline, OtherFamily(preferred));
  }
  if (looked_up.ok() && looked_up->empty()) looked_up = NoAddressOf(host, preferred);
  if (!looked_up.ok()) {
    recorder.Failed("IMAP resolve failed: " + looked_up.status().message());
    co_return false;
  }
  recorder.Resolved(*looked_up, Clock::now() - lookup_start);

  const ImapConnectOptions options = MailboxConnectOptions(mailbox, shared.ContextFor(mailbox.tls_config),
                                                          requested_server_name.empty() ? host : requested_server_name);

  auto failed = [&](const ImapStatus& status) {
    recorder.Failed("IMAP " + std::string(ImapStepName(session.step())) + " failed: " + status.message());
    return false;
  };
  if (ImapStatus s = co_await session.Connect(*looked_up, *port, options); !s.ok()) co_return failed(s);
  // The session sends the password only inside TLS or to this machine.
  if (ImapStatus s = co_await session.Login(mailbox.username, mailbox.password); !s.ok()) co_return failed(s);
  if (auto selected = co_await session.Select(mailbox.mailbox); !selected.ok()) co_return failed(selected.status());
  co_return true;
}

}  // namespace

asio::awaitable<ImapProbeReport> Prober::ImapProbeInternal(Clock::time_point deadline, std::string target,
                                                           const config::ImapProbeSettings& settings,
                                                           std::string requested_server_name, bool transcript) {
  // Cancellation reaches every step as an error value, as in the SMTP probe.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const Clock::time_point began = Clock::now();
  ImapProbeReport report;
  ImapProbeRecorder recorder(report, transcript);
  ImapObserver* const observers[] = {&recorder};
  ImapSession session(co_await asio::this_coro::executor, deadline, ImapSession::Options(),
                      ImapObservers(observers));
  bool success = false;
  try {
    success = co_await Converse(*impl_, deadline, target, settings, requested_server_name, session, recorder);
    // After the outcome, as QUIT is for SMTP: a server that fumbles its
    // goodbye has still served the mailbox. A broken session is closed
    // without a word.
    (void)co_await session.Logout();
  } catch (const std::exception& e) {
    recorder.Failed(std::string("IMAP probe failed: internal error: ") + e.what());
    success = false;
  }
  session.Close();
  recorder.Finish(success, began);
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return report;
}

}  // namespace mailgauge::probe
