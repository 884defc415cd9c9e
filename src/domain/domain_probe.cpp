/*
 * Probes one mail domain with coroutines that share a single Run. Probe normalises the name,
 * refuses unsuitable input, picks a cached DNS client, then awaits CheckMx and CheckPolicies side
 * by side. CheckMx sizes the host list before ProbeHosts fans out, and each host's DNS and SMTP
 * findings land in its own HostReport. Decide needs both branches finished, because it combines
 * host results with the MTA-STS policy. The transcript is joined after that, from per-branch
 * buffers, and the failure lines are logged last.
 */
#include "domain/domain_probe.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <openssl/x509.h>

#include "config/target_allowlist.h"
#include "dns/dane.h"
#include "domain/dane.h"
#include "domain/policy_fetch.h"
#include "metrics/metrics.h"
#include "mtasts/policy.h"
#include "mtasts/records.h"
#include "probe/line_logger.h"
#include "probe/tls_facts.h"
#include "probe/transcript.h"
#include "util/quote.h"

namespace mailgauge::domain {
namespace asio = boost::asio;
using Clock = DomainProber::Clock;

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char comes first because std::tolower is undefined for negative values
  // other than EOF, which a signed char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Writes two digits per byte, high half first, so the byte 0xA5 becomes "a5". The unsigned casts
// keep a negative char from giving an index outside kDigits.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    out += kDigits[static_cast<unsigned char>(byte) >> 4];
    out += kDigits[static_cast<unsigned char>(byte) & 0xf];
  }
  return out;
}

std::string DescribeTlsa(const dns::TlsaRecord& record) {
  return std::to_string(record.usage) + " " + std::to_string(record.selector) + " " +
         std::to_string(record.matching_type) + " " + Hex(record.data);
}

// One answer for the transcript: the question, the RCODE and AD bit, then
// each record of the asked type on a line of its own.
std::string DescribeAnswer(const std::string& name, dns::RecordType type, const Result<dns::Answer>& answer,
                           bool trusted) {
  std::string out = "DNS " + name + " " + dns::RecordTypeName(type) + ": ";
  // A failed query has no header or records to read, so the status message ends the line here,
  // before the answer is dereferenced.
  if (!answer.ok()) return out + answer.status().message() + "\n";
  out += dns::RcodeName(answer->header.rcode) + ", AD " + (answer->header.authentic_data ? "1" : "0");
  if (!trusted) out += " (resolver not trusted for DNSSEC)";
  out += "\n";
  for (const std::string& alias : answer->aliases) out += "  alias " + alias + "\n";
  for (const dns::MxRecord& mx : answer->mx) {
    out += "  MX " + std::to_string(mx.preference) + " " + (mx.exchange.empty() ? "." : mx.exchange) + "\n";
  }
  for (const std::string& txt : answer->txt) out += "  TXT " + util::Quote(txt) + "\n";
  for (const dns::TlsaRecord& tlsa : answer->tlsa) {
    out += "  TLSA " + DescribeTlsa(tlsa) + " (" + std::string(dns::TlsaUsabilityText(dns::ClassifyTlsa(tlsa))) + ")\n";
  }
  return out;
}

// The DER of every certificate the server sent, its own first.
std::vector<std::string> PeerChain(const SSL* ssl) {
  std::vector<std::string> chain;
  STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    // Passing a null pointer makes i2d_X509 allocate the buffer, so each round has to free it. The
    // bytes are copied into the string first, and a failed encoding leaves that certificate out.
    const int length = i2d_X509(sk_X509_value(certs, i), &der);
    if (length > 0) chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  return chain;
}

std::string AddressText(const probe::ResolvedAddress& address) {
  const asio::ip::address ip = address.ToAddress();
  // The caller appends ":" and a port, so an IPv6 address needs brackets to keep its own colons
  // apart from that one.
  return ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
}

// The address a host's conversation goes to: the module's preferred family
// when the host has one, else the first (IPv4 first).
const probe::ResolvedAddress& PickAddress(const std::vector<probe::ResolvedAddress>& addresses,
                                          config::IpProtocol ip_protocol) {
  // Only a preference for IPv6 needs a search, since the list has IPv4 first. The result refers
  // into the caller's vector, which must be non-empty and must outlive the reference.
  for (const probe::ResolvedAddress& address : addresses) {
    if (ip_protocol == config::IpProtocol::kIp6 && !address.IsIPv4()) return address;
  }
  return addresses.front();
}

// The results that fail a host by themselves. No records, insecure and not judged do not, because
// DANE then has nothing to enforce; a TLSA lookup that went wrong is caught separately at the end
// of ProbeHostSteps.
bool FailsDane(DaneResult result) {
  return result == DaneResult::kMismatch || result == DaneResult::kBogus || result == DaneResult::kNoUsableRecords;
}

// One probe in flight: what its branches share. Each branch writes only its
// own fields (the hosts their own HostReport), so branches running at once
// on several threads never touch the same data.
struct Run {
  // Dereferences module_in.domain, so the module must have domain settings; Probe refuses modules
  // without them before it builds a Run.
  Run(Clock::time_point deadline_in, const config::Module& module_in, DnsClient& dns_in, bool trusted_in,
      probe::Prober& smtp_in, bool debug_in, DomainReport& report_in)
      : deadline(deadline_in),
        module(module_in),
        settings(*module_in.domain),
        dns(dns_in),
        trusted(trusted_in),
        smtp(smtp_in),
        debug(debug_in),
        report(report_in) {}

  Clock::time_point deadline;
  const config::Module& module;
  const config::DomainSettings& settings;
  DnsClient& dns;
  bool trusted = false;  // believe AD bits
  probe::Prober& smtp;
  bool debug = false;
  DomainReport& report;

  // The MX branch's.
  bool mx_failed = false;
  // Set by CheckMx before the first host starts and not changed afterwards, so hosts on several
  // threads can read it without a lock.
  bool mx_secure = false;  // the MX answer was validated (and believed)
  std::string mx_lines;
  // The hosts' own state beside their reports.
  struct HostState {
    bool checks_passed = false;  // everything but MTA-STS
    std::string pkix_reason;
  };
  // Runs parallel to report.hosts: index i in both is the same host. Both are sized before the
  // hosts start and must not be resized while they run, since each host holds references into
  // them.
  std::vector<HostState> host_states;
  // The policy branch's.
  std::optional<mtasts::Policy> policy;
  // Kept apart from report.failures because the MX branch may be writing there at the same moment.
  // Decide appends these once both branches are over.
  std::vector<std::string> policy_failures;
  std::string policy_lines;
  std::string rpt_lines;
};

// Watches one host's conversation: the TLS facts and verdicts when STARTTLS
// completes, and each failed step.
class HostObserver final : public probe::ProbeObserver {
 public:
  HostObserver(HostReport& host, Run::HostState& state, std::span<const dns::TlsaRecord> records,
               const bool& dane_armed)
      : host_(host), state_(state), records_(records), dane_armed_(dane_armed) {}

  // Records the certificate facts and the PKIX verdict first and DANE second, so a host with no
  // DANE to judge still gets the first two. Without a peer certificate the optional fields stay
  // unset, which readers must take as "not seen" rather than "invalid".
  void OnTlsEstablished(const probe::TlsEstablished& event) override {
    if (event.step != probe::Step::kStartTls) return;
    host_.starttls = true;
    if (SSL_get0_peer_certificate(event.ssl) == nullptr) return;
    host_.cert_not_after = probe::ReadTlsFacts(event.ssl).not_after;
    const PkixVerdict pkix = CheckPkix(event.ssl, host_.name);
    host_.pkix_valid = pkix.valid;
    state_.pkix_reason = pkix.reason;
    if (!dane_armed_) return;
    verdict_ = JudgeDane(event.ssl);
    host_.dane = verdict_->verified ? DaneResult::kVerified : DaneResult::kMismatch;
    // The chain is collected only after a match. An unverified host gets an explicit false here,
    // while a host whose DANE was never armed keeps the field unset.
    host_.rollover_ready = verdict_->verified && dns::RolloverReady(records_, PeerChain(event.ssl));
  }

  void OnStepStarted(const probe::StepStarted& event) override {
    // Reaching the STARTTLS step is enough to know the host talks SMTP. A handshake that fails
    // later is then told apart from a host that could not be reached.
    if (event.step == probe::Step::kStartTls) host_.starttls_known = true;
  }

  void OnStepFailed(const probe::StepFailed& event) override {
    // The two texts are joined with nothing in between, so the step's failure text has to bring
    // its own separator.
    host_.failures.push_back(std::string(probe::Describe(event.reported_as).failure) + event.error.message());
  }

  const std::optional<DaneVerdict>& verdict() const { return verdict_; }

 private:
  HostReport& host_;
  Run::HostState& state_;
  std::span<const dns::TlsaRecord> records_;
  // A reference, not a copy: the flag is still false when the observer is built, and the prepare
  // hook in ProbeHostSteps sets it just before the handshake.
  const bool& dane_armed_;
  std::optional<DaneVerdict> verdict_;
};

// The module's SMTP settings as one host's conversation uses them: STARTTLS
// to the host's name, the handshake let finish (certificates are judged
// afterwards), and no message unless the module asks for one.
config::SMTPProbe HostSettings(const config::Module& module, const config::DomainSettings& settings,
                               const std::string& host) {
  // Works on a copy, since the hosts running at once all read the same module.
  config::SMTPProbe smtp = module.smtp;
  smtp.tls = config::TlsMode::kStartTls;
  smtp.tls_config.server_name = host;
  smtp.tls_config.insecure_skip_verify = true;
  smtp.tls_config.client_context = settings.tls_context;
  smtp.allowed_targets.reset();  // checked against the domain already
  smtp.ip_protocol = config::IpProtocol::kAny;  // the address is chosen already
  // Applies only when the module names neither a stopping point nor a recipient; an explicit
  // quit_after or mail_to is left as configured.
  if (smtp.quit_after == config::QuitAfter::kNever && smtp.mail_to.empty()) {
    // Everything before MAIL FROM: the EHLO over TLS (and AUTH, for a
    // module with a user name).
    smtp.quit_after = config::QuitAfter::kAuth;
  }
  return smtp;
}

// Judges the TLSA answer of one host before its conversation: the DANE
// result it already decides, or nothing when the records are usable and the
// handshake decides.
std::optional<DaneResult> JudgeTlsaAnswer(const Run& run, const Result<dns::Answer>& answer, HostReport& host) {
  if (!answer.ok()) {
    host.failures.push_back("TLSA lookup failed: " + answer.status().message());
    return DaneResult::kNotJudged;
  }
  // Without a trusted resolver neither SERVFAIL nor the AD bit says anything about validation, so
  // this test has to come before both are read.
  if (!run.trusted) return DaneResult::kNotJudged;
  if (answer->header.rcode == dns::Rcode::kServFail) {
    host.failures.push_back("DANE: the TLSA answer failed DNSSEC validation (SERVFAIL)");
    return DaneResult::kBogus;
  }
  // A sender reached the host through an MX set nobody signed: an attacker
  // could have named the host, so its TLSA records prove nothing.
  if (!run.mx_secure) return DaneResult::kInsecure;
  // NXDOMAIN is let through with NOERROR because a validated denial is a real answer: it goes on
  // to be classified as no records instead of being reported as a failed lookup.
  if (answer->header.rcode != dns::Rcode::kNoError && answer->header.rcode != dns::Rcode::kNxDomain) {
    host.failures.push_back("TLSA lookup failed: server answered " + dns::RcodeName(answer->header.rcode));
    return DaneResult::kNotJudged;
  }
  if (!answer->header.authentic_data) return DaneResult::kInsecure;
  switch (dns::ClassifyTlsaSet(answer->tlsa)) {
    case dns::TlsaSetVerdict::kNoRecords:
      return DaneResult::kNoRecords;
    case dns::TlsaSetVerdict::kNoUsableRecords:
      host.failures.push_back("DANE: none of the TLSA records is usable for SMTP");
      return DaneResult::kNoUsableRecords;
    case dns::TlsaSetVerdict::kUsable:
      break;
  }
  return std::nullopt;
}

void CopySteps(const probe::StepTimingObserver& steps, HostReport& host) {
  // The step gauges are labelled by step alone; a family that cannot be
  // collected has no timings to copy.
  if (Result<metrics::MetricFamily> durations = steps.step_duration_seconds().Collect(); durations.ok()) {
    for (const metrics::Sample& sample : durations->samples) {
      if (!sample.labels.empty()) host.step_seconds.emplace_back(sample.labels.front().value, sample.value);
    }
  }
  if (Result<metrics::MetricFamily> failed = steps.failed_step_info().Collect(); failed.ok()) {
    for (const metrics::Sample& sample : failed->samples) {
      if (!sample.labels.empty()) host.failed_step = sample.labels.front().value;
    }
  }
}

// Runs one host in a fixed order: addresses, TLSA answer, SMTP conversation, then the verdicts
// that need all three. Failures are collected as text along the way, and checks_passed is set only
// at the very end, so each early exit leaves the host failed.
asio::awaitable<void> ProbeHostSteps(Run& run, HostReport& host, Run::HostState& state) {
  std::string& lines = host.transcript;
  if (run.debug) lines += "MX host " + host.name + ":\n";

  Result<std::vector<probe::ResolvedAddress>> addresses =
      co_await LookupAddresses(run.dns, host.name, run.deadline);
  if (!addresses.ok()) {
    host.failures.push_back("address lookup failed: " + addresses.status().message());
    if (run.debug) lines += "Addresses: " + addresses.status().message() + "\n";
    co_return;
  }
  if (run.debug) {
    lines += "Addresses:";
    for (const probe::ResolvedAddress& address : *addresses) lines += " " + address.ToAddress().to_string();
    lines += "\n";
  }

  // The TLSA owner name carries the port: for port 25 and the host mx.example.org it is
  // "_25._tcp.mx.example.org".
  const std::string tlsa_name = "_" + std::to_string(run.settings.smtp_port) + "._tcp." + host.name;
  Result<dns::Answer> tlsa = co_await run.dns.Query(tlsa_name, dns::RecordType::kTlsa, run.deadline);
  if (run.debug) lines += DescribeAnswer(tlsa_name, dns::RecordType::kTlsa, tlsa, run.trusted);
  const std::optional<DaneResult> decided = JudgeTlsaAnswer(run, tlsa, host);
  std::vector<dns::TlsaRecord> records;
  // From here on an empty records vector means DANE is already settled: no prepare hook is
  // installed and the later "no TLS handshake" failure cannot fire. In the other case
  // JudgeTlsaAnswer has checked that the answer is ok, so it can be dereferenced.
  if (decided) {
    host.dane = *decided;
  } else {
    records = tlsa->tlsa;
  }

  const config::SMTPProbe smtp = HostSettings(run.module, run.settings, host.name);
  // Reads the family preference from the module, not from smtp, because HostSettings has already
  // reset it to kAny in the copy.
  const std::string target = AddressText(PickAddress(*addresses, run.module.smtp.ip_protocol)) + ":" +
                             std::to_string(run.settings.smtp_port);
  bool dane_armed = false;
  HostObserver observer(host, state, records, dane_armed);
  std::optional<probe::TranscriptObserver> transcript;
  std::optional<probe::StepTimingObserver> timings;
  // Slot 0 is always the host observer; the optional ones fill the next free slots. With step
  // metrics but no debug, count ends at 2 and the span leaves out the null third pointer.
  std::array<probe::ProbeObserver*, 3> observers{&observer};
  std::size_t count = 1;
  if (run.debug) observers[count++] = &transcript.emplace();
  if (run.module.smtp.step_metrics) observers[count++] = &timings.emplace();
  std::function<Status(SSL*)> prepare;
  if (!records.empty()) {
    // Captures this coroutine's locals by reference. They stay alive because the coroutine is
    // suspended on the conversation while the hook can run. An error returned from here goes to
    // the conversation, except kNotFound, which becomes a DANE result instead.
    prepare = [&](SSL* ssl) -> Status {
      Result<std::size_t> taken = PrepareDane(ssl, host.name, records);
      if (taken.ok()) {
        dane_armed = true;
        return Status::Ok();
      }
      if (taken.status().kind() != Status::Kind::kNotFound) return taken.status();
      // OpenSSL took none of the records: a sender has nothing to check.
      host.dane = DaneResult::kNoUsableRecords;
      host.failures.push_back("DANE: none of the TLSA records is usable for SMTP");
      // With SSL_VERIFY_NONE a client handshake goes on whatever the chain looks like, so the
      // certificate can still be reported. dane_armed stays false, which keeps the observer from
      // overwriting the result set above.
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
      return Status::Ok();
    };
  }
  probe::BuiltInObservers unused_gauges;  // the domain's gauges are its own
  if (run.debug) lines += "SMTP conversation with " + target + ":\n";
  const bool conversed = co_await run.smtp.SmtpProbeInternal(run.deadline, target, smtp, unused_gauges, {},
                                                             std::span(observers.data(), count), std::move(prepare));
  if (timings) CopySteps(*timings, host);
  if (transcript) lines += transcript->text();

  // Limited to conversations that succeeded; when one fails, the observer has already recorded the
  // failed step, and this text would blame the wrong cause.
  if (conversed && !host.starttls) host.failures.push_back("STARTTLS not offered");
  host.starttls_known = host.starttls_known || conversed;
  // The records were usable but the hook never armed them, for example because the connection
  // failed first. The kNotJudged test leaves out the case where the hook itself set
  // kNoUsableRecords and reported it.
  if (!records.empty() && !dane_armed && host.dane == DaneResult::kNotJudged) {
    host.failures.push_back("DANE: no TLS handshake to judge the TLSA records on");
  }
  if (const std::optional<DaneVerdict>& verdict = observer.verdict()) {
    if (verdict->verified) {
      if (run.debug) {
        lines += "DANE: verified by TLSA " + DescribeTlsa(*verdict->matched) + " at depth " +
                 std::to_string(verdict->depth) + "\n";
      }
    } else {
      host.failures.push_back("DANE: " + verdict->reason);
      if (run.debug) lines += "DANE: no TLSA record matched: " + verdict->reason + "\n";
    }
  }
  if (run.debug && host.pkix_valid) {
    lines += *host.pkix_valid ? "PKIX: valid for " + host.name + "\n"
                              : "PKIX: not valid for " + host.name + ": " + state.pkix_reason + "\n";
  }
  // A sender that cannot learn the TLSA records defers the mail.
  const bool tlsa_unknown = !tlsa.ok() || (run.trusted && tlsa->header.rcode != dns::Rcode::kNoError &&
                                           tlsa->header.rcode != dns::Rcode::kNxDomain &&
                                           tlsa->header.rcode != dns::Rcode::kServFail && run.mx_secure);
  // A REFUSED TLSA answer from a trusted resolver under a validated MX set leaves DANE at
  // kNotJudged, which FailsDane lets pass; tlsa_unknown is what fails the host then. With an
  // untrusted resolver, only a query that failed outright counts as unknown.
  state.checks_passed = conversed && host.starttls && !FailsDane(host.dane) && !tlsa_unknown;
}

// Turns an exception into a failure of this host alone. If it escaped, the && in ProbeHosts would
// cancel the hosts still running beside it.
asio::awaitable<void> ProbeHost(Run& run, std::size_t index) {
  // Operands of && are spawned as coroutines of their own and start with Asio's throwing default,
  // so each one switches it off again. After a cancellation the code then continues and reports
  // the failed operations instead of unwinding.
  co_await asio::this_coro::throw_if_cancelled(false);
  HostReport& host = run.report.hosts[index];
  try {
    co_await ProbeHostSteps(run, host, run.host_states[index]);
  } catch (const std::exception& e) {
    host.failures.push_back(std::string("internal error: ") + e.what());
    run.host_states[index].checks_passed = false;
  }
}

// Hosts [first, end) at once.
asio::awaitable<void> ProbeHosts(Run& run, std::size_t first) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::size_t end = run.report.hosts.size();
  if (first >= end) co_return;
  if (first + 1 == end) co_return co_await ProbeHost(run, first);
  using namespace asio::experimental::awaitable_operators;
  // Recursion builds a group whose size is known only at run time: three hosts become host 0 &&
  // (host 1 && host 2). The last host is awaited directly above, which ends the recursion.
  co_await (ProbeHost(run, first) && ProbeHosts(run, first + 1));
}

// The MX records, then the hosts.
asio::awaitable<void> CheckMx(Run& run) {
  co_await asio::this_coro::throw_if_cancelled(false);
  DomainReport& report = run.report;
  Result<dns::Answer> mx = co_await run.dns.Query(report.domain, dns::RecordType::kMx, run.deadline);
  if (run.debug) run.mx_lines += DescribeAnswer(report.domain, dns::RecordType::kMx, mx, run.trusted);
  if (!mx.ok()) {
    run.mx_failed = true;
    report.failures.push_back("MX lookup failed: " + mx.status().message());
    co_return;
  }
  // NXDOMAIN is a failure here, unlike in the policy lookups. NOERROR without MX records is not:
  // it falls through to the domain's own address.
  if (mx->header.rcode != dns::Rcode::kNoError) {
    run.mx_failed = true;
    report.failures.push_back("MX lookup failed: server answered " + dns::RcodeName(mx->header.rcode));
    co_return;
  }
  run.mx_secure = run.trusted && mx->header.authentic_data;
  if (dns::IsNullMx(mx->mx)) {
    report.null_mx = true;
    co_return;
  }
  std::vector<dns::MxRecord> records = mx->mx;
  // The stable sort keeps the answer's order among equal preferences, so 20 b, 10 a, 10 c becomes
  // a, c, b. Sorting before removing duplicates leaves a repeated host at its best preference.
  std::stable_sort(records.begin(), records.end(),
                   [](const dns::MxRecord& a, const dns::MxRecord& b) { return a.preference < b.preference; });
  std::vector<std::string> names;
  for (const dns::MxRecord& record : records) {
    if (record.exchange.empty()) continue;  // a root among real hosts names no host
    if (std::find(names.begin(), names.end(), record.exchange) == names.end()) names.push_back(record.exchange);
  }
  // Counted before the fallback and the cap, so it is what the domain publishes: 0 when the domain
  // itself is probed, and 12 when max_hosts cuts 12 names to 10.
  report.mx_hosts = names.size();
  if (names.empty()) {
    // No MX: mail goes to the domain's own address.
    if (run.debug) run.mx_lines += "No MX records: the domain's own address is its mail host\n";
    names.push_back(report.domain);
  }
  if (names.size() > static_cast<std::size_t>(run.settings.max_hosts)) {
    if (run.debug) {
      run.mx_lines += "Probing the first " + std::to_string(run.settings.max_hosts) + " of " +
                      std::to_string(names.size()) + " MX hosts (max_hosts)\n";
    }
    names.resize(static_cast<std::size_t>(run.settings.max_hosts));
  }
  report.hosts.resize(names.size());
  run.host_states.resize(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) report.hosts[i].name = names[i];
  co_await ProbeHosts(run, 0);
}

// Goes from TXT record to policy fetch to parsing, and stops at the first step that gives no
// policy. run.policy is set only on full success. An invalid policy is reported but fails no host,
// because Decide adds requirements only in enforce mode.
asio::awaitable<void> CheckStsPolicy(Run& run) {
  co_await asio::this_coro::throw_if_cancelled(false);
  DomainReport& report = run.report;
  const std::string name = "_mta-sts." + report.domain;
  Result<dns::Answer> txt = co_await run.dns.Query(name, dns::RecordType::kTxt, run.deadline);
  if (run.debug) run.policy_lines += DescribeAnswer(name, dns::RecordType::kTxt, txt, run.trusted);
  auto invalid = [&](const std::string& why) {
    report.policy = PolicyState::kInvalid;
    run.policy_failures.push_back("MTA-STS: " + why);
  };
  if (!txt.ok()) co_return invalid("record lookup failed: " + txt.status().message());
  const dns::Rcode rcode = txt->header.rcode;
  if (rcode == dns::Rcode::kNxDomain) {
    report.policy = PolicyState::kMissing;
    co_return;
  }
  if (rcode != dns::Rcode::kNoError) {
    co_return invalid("record lookup failed: server answered " + dns::RcodeName(rcode));
  }
  Result<mtasts::StsRecord> record = mtasts::ReadStsRecord(txt->txt);
  if (!record.ok()) {
    // kNotFound means the TXT answer holds no MTA-STS record, which counts as missing and not as
    // an error; other statuses make the record invalid.
    if (record.status().kind() == Status::Kind::kNotFound) {
      report.policy = PolicyState::kMissing;
      co_return;
    }
    co_return invalid("record " + record.status().message());
  }

  // Sends the policy host's address lookup through the same DNS client as the other queries, so
  // the configured resolver applies to it too.
  const AddressLookup lookup = [&run](std::string host, PolicyClock::time_point until) {
    return LookupAddresses(run.dns, std::move(host), until);
  };
  const std::string url = PolicyUrl(report.domain);
  PolicyFetchResult fetched = co_await FetchPolicy(report.domain, *run.settings.tls_context, lookup, run.deadline);
  if (!fetched.ok()) {
    // The text field has two roles: the reason when the fetch failed, the policy body when it
    // succeeded.
    if (run.debug) run.policy_lines += "Policy " + url + ": " + fetched.text + "\n";
    co_return invalid("policy " + url + ": " + fetched.text);
  }
  if (run.debug) {
    run.policy_lines += "Policy " + url + ":\n";
    std::string_view rest = fetched.text;
    // Cuts the body into lines without copying it: "a\r\nb\n" is shown as "a" and "b". A last line
    // without a newline gives npos, which takes the remainder and ends the loop.
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      run.policy_lines += "  " + util::EscapeForLog(line) + "\n";
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  Result<mtasts::Policy> policy = mtasts::ParsePolicy(fetched.text);
  if (!policy.ok()) co_return invalid("policy " + url + ": " + policy.status().message());
  switch (policy->mode) {
    case mtasts::Mode::kEnforce:
      report.policy = PolicyState::kEnforce;
      break;
    case mtasts::Mode::kTesting:
      report.policy = PolicyState::kTesting;
      break;
    case mtasts::Mode::kNone:
      report.policy = PolicyState::kNone;
      break;
  }
  report.policy_max_age = policy->max_age;
  // Must stay last, since the move empties the local policy whose mode and max_age are read above.
  run.policy.emplace(std::move(*policy));
}

asio::awaitable<void> CheckTlsRpt(Run& run) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::string name = "_smtp._tls." + run.report.domain;
  Result<dns::Answer> txt = co_await run.dns.Query(name, dns::RecordType::kTxt, run.deadline);
  if (run.debug) run.rpt_lines += DescribeAnswer(name, dns::RecordType::kTxt, txt, run.trusted);
  // A failed lookup, an error code and an unreadable record all end as false, with no failure
  // added: this record does not affect the outcome.
  run.report.tlsrpt_record = txt.ok() && txt->header.rcode == dns::Rcode::kNoError &&
                             mtasts::ReadTlsRptRecord(txt->txt).ok();
}

asio::awaitable<void> CheckPolicies(Run& run) {
  co_await asio::this_coro::throw_if_cancelled(false);
  using namespace asio::experimental::awaitable_operators;
  co_await (CheckStsPolicy(run) && CheckTlsRpt(run));
}

// The outcome, decided once both branches are over.
void Decide(Run& run) {
  DomainReport& report = run.report;
  report.failures.insert(report.failures.end(), run.policy_failures.begin(), run.policy_failures.end());
  const bool enforce = report.policy == PolicyState::kEnforce;
  std::size_t passed = 0;
  for (std::size_t i = 0; i < report.hosts.size(); ++i) {
    HostReport& host = report.hosts[i];
    bool ok = run.host_states[i].checks_passed;
    // Coverage is also recorded in testing mode, where it fails nothing. A policy of mode none
    // leaves sts_covered unset.
    if (run.policy && run.policy->mode != mtasts::Mode::kNone) {
      host.sts_covered = mtasts::PolicyCovers(*run.policy, host.name);
      if (enforce && !*host.sts_covered) {
        host.failures.push_back("MTA-STS: the enforced policy does not cover this host");
        ok = false;
      }
      // A host without STARTTLS has failed already and gets no second message. A missing PKIX
      // verdict counts as invalid here.
      if (enforce && host.starttls && !host.pkix_valid.value_or(false)) {
        host.failures.push_back("MTA-STS: the certificate is not valid for " + host.name +
                                " under the enforced policy: " + run.host_states[i].pkix_reason);
        ok = false;
      }
    }
    host.success = ok;
    passed += ok ? 1 : 0;
  }
  // The order matters: after a failed MX lookup null_mx is still false and the host list empty, so
  // testing those first would misreport the cause.
  if (run.mx_failed) {
    report.success = false;
  } else if (report.null_mx) {
    report.success = run.settings.expect_null_mx;
    if (!report.success) report.failures.push_back("null MX: the domain accepts no mail");
  } else if (run.settings.expect_null_mx) {
    report.success = false;
    report.failures.push_back("expected a null MX, found mail hosts");
  } else if (report.hosts.empty()) {
    // Needed because "all hosts passed" would hold for an empty list, as 0 == 0.
    report.success = false;
  } else if (run.settings.require == config::RequireHosts::kAny) {
    report.success = passed > 0;
  } else {
    // With three hosts of which two passed, requiring any succeeds and requiring all fails.
    report.success = passed == report.hosts.size();
  }
}

// Logs host failures even when the probe as a whole succeeded, as can happen when one passing host
// is enough.
void WriteFailureLines(const DomainReport& report) {
  const std::string opening = "Domain probe of " + util::EscapeForLog(report.domain) + ": ";
  for (const std::string& failure : report.failures) probe::LogLine(opening + failure);
  for (const HostReport& host : report.hosts) {
    for (const std::string& failure : host.failures) probe::LogLine(opening + "MX " + host.name + ": " + failure);
  }
}

// Joins the buffers in a fixed order, so the text does not depend on which branch or host finished
// first. It must run after Decide to show the final outcome and the failures added there.
void ComposeTranscript(const Run& run, DomainReport& report) {
  std::string text = run.mx_lines + run.policy_lines + run.rpt_lines;
  for (const HostReport& host : report.hosts) text += host.transcript;
  for (const std::string& failure : report.failures) text += "Failure: " + failure + "\n";
  for (const HostReport& host : report.hosts) {
    for (const std::string& failure : host.failures) text += "Failure: MX " + host.name + ": " + failure + "\n";
  }
  text += report.success ? "Domain probe succeeded\n" : "Domain probe failed\n";
  report.transcript = std::move(text);
}

}  // namespace

DomainProber::DomainProber(probe::Prober& smtp) : smtp_(smtp) {}

// The key includes the trust setting because it is built into the client: one resolver used with
// and without trust gets two clients. The lock is held through creation, so two first probes
// cannot both make one. A failed creation is not stored, and the next probe tries again.
Result<std::shared_ptr<DnsClient>> DomainProber::Client(const config::DomainSettings& settings) {
  const std::string key = settings.resolver + (settings.dnssec_trusted ? " trusted" : "");
  std::lock_guard lock(mutex_);
  if (auto found = clients_.find(key); found != clients_.end()) return found->second;
  DnsClientOptions options;
  options.resolver = settings.resolver;
  options.dnssec_trusted = settings.dnssec_trusted;
  Result<std::unique_ptr<DnsClient>> made = DnsClient::Create(options);
  if (!made.ok()) return made.status();
  std::shared_ptr<DnsClient> client = std::move(*made);
  clients_.emplace(key, client);
  return client;
}

asio::awaitable<DomainReport> DomainProber::Probe(Clock::time_point deadline, std::string domain,
                                                  const config::Module& module, bool transcript) {
  // Awaiting Probe directly shares this setting with the caller's coroutine, so the old value is
  // saved here and put back before returning.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const Clock::time_point start = Clock::now();
  DomainReport report;
  // Removes one final dot, so "Example.ORG." becomes "example.org", while "." becomes empty and is
  // refused below.
  if (domain.ends_with('.')) domain.pop_back();
  report.domain = Lower(domain);
  // Gives the reference something to bind to when the module has no domain settings; the refusal
  // below ends such a probe before a client is made. Being static, it outlives the reference.
  static const config::DomainSettings kNoSettings;
  const config::DomainSettings& settings = module.domain ? *module.domain : kNoSettings;

  std::optional<Status> refused;
  if (!module.domain) {
    refused = Status::Error(Status::Kind::kInvalidArgument, "the module is not a domain module");
  } else if (report.domain.empty()) {
    refused = Status::Error(Status::Kind::kInvalidArgument, "no target domain");
  } else if (module.smtp.allowed_targets &&
             !config::TargetAllowed(*module.smtp.allowed_targets, report.domain, settings.smtp_port)) {
    refused = Status::Error(Status::Kind::kInvalidArgument,
                            util::EscapeForLog(report.domain) + " matches no entry of allowed_targets");
  }
  // Starts as an ok result holding a null pointer, which is replaced only if nothing was refused.
  // The else branch below may therefore dereference it.
  Result<std::shared_ptr<DnsClient>> client = std::shared_ptr<DnsClient>();
  if (!refused) client = Client(settings);
  if (!refused && !client.ok()) refused = client.status();

  if (refused) {
    report.failures.push_back(refused->message());
  } else {
    // With the test hook on, a loopback resolver no longer counts by itself, and only the module's
    // dnssec_trusted setting allows AD bits to be believed.
    const bool trusted = (*client)->trusts_ad() && (settings.dnssec_trusted || !distrust_loopback_);
    // Holds references to the module, the client and the report, all of which live in this
    // coroutine or its caller until both branches have ended.
    Run run(deadline, module, **client, trusted, smtp_, transcript, report);
    try {
      using namespace asio::experimental::awaitable_operators;
      co_await (CheckMx(run) && CheckPolicies(run));
      Decide(run);
    } catch (const std::exception& e) {
      report.success = false;
      report.failures.push_back(std::string("internal error: ") + e.what());
    }
    // Placed after the catch so that lines gathered before an exception still reach the
    // transcript.
    if (transcript) ComposeTranscript(run, report);
  }
  if (refused && transcript) report.transcript = "Failure: " + refused->message() + "\nDomain probe failed\n";
  report.duration = Clock::now() - start;
  WriteFailureLines(report);
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return report;
}

}  // namespace mailgauge::domain
