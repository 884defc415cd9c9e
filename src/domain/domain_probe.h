// The mail-domain probe: what a sending server checks before it delivers to
// a domain, for every MX host of the domain, in one probe.
//
//  1. The MX records (a null MX "0 ." is reported as such; without any MX
//     the domain's own address is the one host), at most max_hosts of them
//     in preference order.
//  2. For each host, concurrently: its addresses, its TLSA records at
//     _<port>._tcp.<host>, and the SMTP conversation of the module's smtp
//     settings on smtp.port with STARTTLS, ending before MAIL FROM unless
//     the module sets quit_after or a recipient. DANE (only DANE-TA and
//     DANE-EE records) is handed to the TLS session; the handshake is let
//     finish and judged afterwards, so the certificate is reported whatever
//     DANE says. Whether the chain is also valid under the usual CA rules
//     for the host's name is reported apart.
//  3. Meanwhile the domain's MTA-STS record and policy, and its TLS
//     reporting record.
//
// Every lookup goes through the module's dns.resolver (the system's when
// unset). An answer's AD bit is believed only from a resolver the module
// trusts (dns.dnssec_trusted) or a loopback one; otherwise DANE is
// not_judged, never verified. DANE applies only when the MX answer itself
// was validated: an unsigned MX set makes every host's DANE insecure.
//
// A host passes when its conversation succeeded with STARTTLS completed,
// DANE did not say mismatch, bogus or no_usable_records, and, under an
// MTA-STS policy in enforce mode, the policy covers it and its certificate
// is PKIX-valid for its name. The probe succeeds when every host passes
// (require: all) or one does (require: any); for a null MX exactly when the
// module expects one.
//
// Each failure is also written as one line on standard error (the probe's
// line logger) naming the domain, the host and what failed.
//
// Thread safety: Probe may run concurrently from any threads; its hosts run
// concurrently on the awaiting coroutine's executor.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "domain/dns_client.h"
#include "domain/domain_report.h"
#include "probe/probe.h"
#include "util/status.h"

namespace mailgauge::domain {

class DomainProber {
 public:
  using Clock = std::chrono::steady_clock;

  // `smtp` runs each host's conversation; it must outlive this prober.
  explicit DomainProber(probe::Prober& smtp);
  DomainProber(const DomainProber&) = delete;
  DomainProber& operator=(const DomainProber&) = delete;

  // Probes the mail domain `domain` (a final dot and letter case do not
  // matter) with `module`, whose `domain` settings must be set. Every step
  // ends by `deadline`; cancelling the awaiting coroutine stops every host.
  // With `transcript`, the report carries the debug transcript: every DNS
  // answer with its AD bit, the TLSA records and which one matched, the
  // policy text, and each host's SMTP transcript. Never throws.
  boost::asio::awaitable<DomainReport> Probe(Clock::time_point deadline, std::string domain,
                                             const config::Module& module, bool transcript);

  // Test hook: believe the AD bit of a loopback resolver only as of a remote
  // one, so that without dns.dnssec_trusted nothing is judged.
  void DistrustLoopbackResolversForTesting() { distrust_loopback_ = true; }

 private:
  Result<std::shared_ptr<DnsClient>> Client(const config::DomainSettings& settings);

  probe::Prober& smtp_;
  bool distrust_loopback_ = false;
  std::mutex mutex_;  // guards clients_
  // One client per resolver setting, made at its first probe and kept: a
  // client holds the resolver's configuration, not connections.
  std::map<std::string, std::shared_ptr<DnsClient>> clients_;
};

}  // namespace mailgauge::domain
