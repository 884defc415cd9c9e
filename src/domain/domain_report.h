// What one probe of a mail domain found: the MX hosts, each host's TLS,
// DANE and MTA-STS facts, the domain's policies, and the outcome. The domain
// prober fills it; the gauge writer (domain_metrics.h) and the failure lines
// read it. Host names are lower case without the final dot.
//
// Thread safety: plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mailgauge::domain {

// DANE for one host, as a sending server that validates DANE would see it.
enum class DaneResult {
  kVerified,         // a usable TLSA record matched the server's chain
  kMismatch,         // usable records, none of which matched
  kNoUsableRecords,  // records published, none usable for SMTP
  kNoRecords,        // no TLSA records (securely denied)
  kInsecure,         // the MX or TLSA answer is not DNSSEC-signed
  kBogus,            // the resolver failed the answer's validation (SERVFAIL)
  kNotJudged,        // no trusted verdict: untrusted resolver, lookup error, no handshake
};

// "verified", "mismatch", "no_usable_records", "no_records", "insecure",
// "bogus", "not_judged".
std::string_view DaneResultName(DaneResult result);

// The domain's MTA-STS policy: its mode, or why there is none to apply.
enum class PolicyState {
  kEnforce,
  kTesting,
  kNone,
  kMissing,  // no _mta-sts TXT record
  kInvalid,  // a record, but no usable policy (bad record, failed fetch, bad text)
};

// "enforce", "testing", "none", "missing", "invalid".
std::string_view PolicyStateName(PolicyState state);

struct HostReport {
  std::string name;
  bool success = false;
  bool starttls = false;  // offered and completed
  // The host answered EHLO, so `starttls` false means it has no working
  // STARTTLS rather than that it could not be reached.
  bool starttls_known = false;
  std::optional<std::int64_t> cert_not_after;  // Unix seconds, when a certificate was seen
  std::optional<bool> pkix_valid;              // when a certificate was seen
  DaneResult dane = DaneResult::kNotJudged;
  std::optional<bool> rollover_ready;  // when usable records met a certificate
  std::optional<bool> sts_covered;     // when the domain has a policy
  // What failed, each "<what>: <why>", in order.
  std::vector<std::string> failures;
  // Step timings (label, seconds) and the failed step's label, when asked for.
  std::vector<std::pair<std::string, double>> step_seconds;
  std::string failed_step;
  std::string transcript;  // debug=true only
};

struct DomainReport {
  std::string domain;
  bool success = false;
  std::size_t mx_hosts = 0;  // distinct MX hosts published (0 for a null MX or none)
  bool null_mx = false;
  std::vector<HostReport> hosts;  // those probed, in preference order
  PolicyState policy = PolicyState::kMissing;
  std::int64_t policy_max_age = 0;
  bool tlsrpt_record = false;
  std::vector<std::string> failures;  // the domain's own, beside the hosts'
  std::chrono::steady_clock::duration duration{};
  std::string transcript;  // debug=true only
};

}  // namespace mailgauge::domain
