// The mail-domain probe against real servers on loopback: nsd and unbound
// serving zones signed at test time (and unsigned, and broken), two aiosmtpd
// MX hosts with STARTTLS on 127.0.0.2 and 127.0.0.3 presenting chains from
// test CAs, an HTTPS server for the MTA-STS policies, and 127.0.0.4 where
// nothing listens.
#include "domain/domain_probe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "domain/domain_metrics.h"
#include "fixtures/certs.h"
#include "fixtures/dns_servers.h"
#include "fixtures/https_policy_server.h"
#include "fixtures/mx_hosts.h"
#include "fixtures/temp_dir.h"
#include "metrics/text_format.h"
#include "probe/line_logger.h"
#include "probe/run_awaitable.h"
#include "probe/tls_client.h"

namespace mailgauge::domain {
namespace {

namespace asio = boost::asio;
using testing::DnsServers;
using Clock = std::chrono::steady_clock;

using testing::ReadFile;
using testing::SpkiSha256Hex;

// 64 hex digits are the length of a SHA-256 digest, so records with it are usable but match
// neither MX host's key.
const std::string kOtherKey = std::string(64, 'a');

// The certificates take their names from this list. A new zone whose hosts are probed over TLS
// must be added here, or its PKIX check fails on the name.
const char* const kZones[] = {"match", "mismatch", "ta", "pkixonly", "rollover", "plain", "tlsabogus",
                              "uncovered", "redirect", "html", "large", "nullmx", "nomx", "half"};

// The servers run once for the suite. Each test then writes a configuration with their addresses
// and ports, runs Probe() against a zone and reads the DomainReport. A zone's records decide the
// outcome and the module decides how it is judged, so a new case usually means a zone in
// SetUpServers() and a row in a table.
class DomainProbeTest : public ::testing::Test {
 protected:
  // The set-up returns a Status because gtest's fatal assertions work only in functions returning
  // void. A null setup_ means that the set-up never ran.
  static void SetUpTestSuite() { setup_ = new Status(SetUpServers()); }
  static void TearDownTestSuite() {
    // Servers first, directory after them, because their certificate files are in it.
    delete dns_;
    delete policy_server_;
    delete mx_;
    delete dir_;
    delete setup_;
    dns_ = nullptr;
  }

  // The order follows the data: certificates first, then the MX and policy servers that present
  // them, and DNS last, since its zones hold the key digests, the TLSA prefix and the policy
  // server's address.
  static Status SetUpServers() {
    dir_ = new testing::TempDir();
    // Each MX host's certificate names every test domain's hosts.
    testing::CertificateRequest request;
    request.ip_addresses = {};
    request.dns_names = {};
    // A wildcard stands for exactly one label, so *.match.test fits mx1.match.test but not
    // match.test.
    for (const char* zone : kZones) request.dns_names.push_back(std::string("*.") + zone + ".test");
    request.common_name = "mx.test";
    auto mx1_certs = testing::MakeCaSigned(dir_->path(), "mx1", request);
    auto mx2_certs = testing::MakeCaSigned(dir_->path(), "mx2", request);
    testing::CertificateRequest policy_request;
    policy_request.ip_addresses = {};
    policy_request.dns_names = {};
    for (const char* zone : kZones) policy_request.dns_names.push_back(std::string("mta-sts.") + zone + ".test");
    auto policy_certs = testing::MakeCaSigned(dir_->path(), "policy", policy_request);
    // All three results are checked before any is dereferenced below; the first failure ends the
    // set-up.
    for (const auto* made : {&mx1_certs, &mx2_certs, &policy_certs}) {
      if (!made->ok()) return made->status();
    }
    // The chains come with separate CA files, and the probe takes a single ca_file, so all of them
    // go into one bundle.
    ca_bundle_ = dir_->Write("cas.pem", ReadFile(mx1_certs->ca_file) + ReadFile(mx2_certs->ca_file) +
                                            ReadFile(policy_certs->ca_file));

    testing::MxHosts::Options mx_options;
    mx_options.mx1_certs = *mx1_certs;
    mx_options.mx2_certs = *mx2_certs;
    mx_ = new testing::MxHosts(mx_options, *dir_);
    if (Status s = mx_->Start(); !s.ok()) return s;
    // Read after Start(). One port serves both MX hosts, which differ only in their address,
    // because the configuration has a single SMTP port for every host.
    port_ = mx_->port();

    const std::string policy_enforce_all =
        "version: STSv1\\r\\nmode: enforce\\r\\nmx: *.match.test\\r\\nmax_age: 86400\\r\\n";
    // Lists mx1 only, so mx2 is the uncovered host. The doubled backslashes leave \n as two
    // characters for the JSON parser to turn into a line end, as a raw line break is not allowed
    // inside a JSON string. This policy ends its lines with LF and the one above with CRLF, so
    // both forms are read.
    const std::string policy_one_mx = "version: STSv1\\nmode: enforce\\nmx: mx1.uncovered.test\\nmax_age: 600\\n";
    testing::HttpsPolicyServer::Options policy_options;
    policy_options.cert_file = policy_certs->cert_file;
    policy_options.key_file = policy_certs->key_file;
    // Each bad answer breaks one rule. The redirect leads to a valid policy, so a client that
    // followed it would report enforce instead of invalid. The large body is 65537 bytes, one more
    // than the 65536 allowed.
    policy_options.responses = R"({
      "mta-sts.match.test": {"type": "text/plain", "body": ")" + policy_enforce_all + R"("},
      "mta-sts.uncovered.test": {"type": "text/plain", "body": ")" + policy_one_mx + R"("},
      "mta-sts.redirect.test": {"status": 301, "type": "text/plain",
                                "location": "https://mta-sts.match.test/.well-known/mta-sts.txt"},
      "mta-sts.html.test": {"type": "text/html", "body": "version: STSv1"},
      "mta-sts.large.test": {"type": "text/plain", "body_size": 65537}
    })";
    policy_server_ = new testing::HttpsPolicyServer(policy_options);
    if (Status s = policy_server_->Start(); !s.ok()) return s;

    // Goes in front of "mx1 TLSA" to complete the owner name, so it must fit the port the MX hosts
    // listen on.
    const std::string tlsa = mx_->TlsaPrefix();
    const std::string mx1_key = SpkiSha256Hex(mx1_certs->cert_file);
    const std::string mx2_key = SpkiSha256Hex(mx2_certs->cert_file);
    const std::string mx1_ca_key = SpkiSha256Hex(mx1_certs->ca_file);
    // Two MX hosts with addresses; `extra` adds TLSA and policy records.
    auto two_hosts = [](const std::string& extra) { return std::string(testing::kTwoMxHostsZone) + extra; };
    // The names are relative, so the same text works in every zone it is added to; mta-sts then
    // resolves to the one policy server.
    const std::string sts = "_mta-sts TXT \"v=STSv1; id=20240101\"\nmta-sts A " + policy_server_->address() + "\n";
    dns_ = new DnsServers();
    dns_->SetZone({"match.test", two_hosts(tlsa + "mx1 TLSA 3 1 1 " + mx1_key + "\n" + tlsa + "mx2 TLSA 3 1 1 " +
                                           mx2_key + "\n" + sts +
                                           "_smtp._tls TXT \"v=TLSRPTv1; rua=mailto:tls@match.test\"\n")});
    // Only mx1 has a TLSA record. mx2 has none and still passes, which shows that the verdicts are
    // kept per host.
    dns_->SetZone({"mismatch.test", two_hosts(tlsa + "mx1 TLSA 3 1 1 " + kOtherKey + "\n")});
    // The digest is that of the CA's key, not of the server's own.
    dns_->SetZone({"ta.test", "@ MX 10 mx1\nmx1 A 127.0.0.2\n" + tlsa + "mx1 TLSA 2 1 1 " + mx1_ca_key + "\n"});
    // Both digests are right for the chain; only usages 0 and 1 make the records unusable.
    dns_->SetZone({"pkixonly.test",
                   "@ MX 10 mx1\nmx1 A 127.0.0.2\n" + tlsa + "mx1 TLSA 0 1 1 " + mx1_ca_key + "\n" + tlsa +
                       "mx1 TLSA 1 1 1 " + mx1_key + "\n"});
    // The state during a key change: one record for the key in use and one for another key.
    dns_->SetZone({"rollover.test", "@ MX 10 mx1\nmx1 A 127.0.0.2\n" + tlsa + "mx1 TLSA 3 1 1 " + mx1_key + "\n" +
                                        tlsa + "mx1 TLSA 3 1 1 " + kOtherKey + "\n"});
    // The record matches the host's key, so the missing signature is the only reason why it does
    // not count.
    dns_->SetZone({"plain.test", "@ MX 10 mx1\nmx1 A 127.0.0.2\n" + tlsa + "mx1 TLSA 3 1 1 " + mx1_key + "\n",
                   DnsServers::Signing::kUnsigned});
    // The MX set validates; the TLSA records sit behind an alias into a
    // zone whose signatures are broken.
    dns_->SetZone({"tlsabogus.test", "@ MX 10 mx1\nmx1 A 127.0.0.2\n" + tlsa + "mx1 CNAME tlsa.broken.test.\n"});
    dns_->SetZone({"broken.test", "tlsa TLSA 3 1 1 " + mx1_key + "\n", DnsServers::Signing::kBogus});
    dns_->SetZone({"uncovered.test", two_hosts(sts)});
    for (const char* zone : {"redirect", "html", "large"}) {
      dns_->SetZone({std::string(zone) + ".test", "@ MX 10 mx1\nmx1 A 127.0.0.2\n" + sts});
    }
    // Preference 0 and a lone dot form the null MX, by which a domain says that it takes no mail.
    dns_->SetZone({"nullmx.test", "@ MX 0 .\n"});
    dns_->SetZone({"nomx.test", "@ A 127.0.0.2\n"});
    // mx2 points at the address where nothing listens, so one host passes and the other cannot be
    // reached.
    dns_->SetZone({"half.test", "@ MX 10 mx1\n@ MX 20 mx2\nmx1 A 127.0.0.2\nmx2 A 127.0.0.4\n"});
    return dns_->Start();
  }

  void SetUp() override {
    // Stops before dns_ is used below, which may be null when the set-up failed early.
    ASSERT_TRUE(setup_ != nullptr && setup_->ok()) << (setup_ ? setup_->message() : "no set-up");
    // A YAML merge is shallow: a key given in a module replaces the whole block taken from the
    // anchor. That is why `steps` repeats all of smtp and `trusted` repeats the resolver. Values
    // are pasted in directly, so the indentation around them is part of the syntax.
    const std::string yaml = R"(
modules:
  inbound: &inbound
    prober: domain
    timeout: 10s
    smtp:
      port: )" + std::to_string(port_) + R"(
      ehlo: probe.test
      tls_config:
        ca_file: )" + ca_bundle_ + R"(
    dns:
      resolver: )" + dns_->ResolverAddress() + R"(
  any:
    <<: *inbound
    domain:
      require: any
  nullmx:
    <<: *inbound
    domain:
      expect_null_mx: true
  steps:
    <<: *inbound
    smtp:
      port: )" + std::to_string(port_) + R"(
      ehlo: probe.test
      step_metrics: true
      tls_config:
        ca_file: )" + ca_bundle_ + R"(
  trusted:
    <<: *inbound
    dns:
      resolver: )" + dns_->ResolverAddress() + R"(
      dnssec_trusted: true
)";
    Status parsed = config::ParseConfig(yaml, config_);
    // Resolving needs a parsed configuration, so it is skipped after a parse error and the first
    // message is the one reported.
    if (parsed.ok()) parsed = config::ResolveConfig(config_, probe::NewClientContext);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    // The failure lines go to a file of the test's own.
    log_file_ = dir_->File("failures-" + std::to_string(++log_count_) + ".log");
    // A fresh file for each test, so that FailureLines() shows nothing from the tests before it.
    log_fd_ = ::open(log_file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    probe::SetLineOutputForTesting(log_fd_);
  }
  void TearDown() override {
    // The output goes back to standard error before the file is closed; otherwise later lines
    // would go to a closed descriptor, or to whatever file gets its number next.
    probe::SetLineOutputForTesting(2);
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  // An unknown module name throws from at(), so a typing error in a case table fails the test at
  // once.
  DomainReport Probe(const std::string& domain, const std::string& module = "inbound", bool debug = false) {
    return testing::RunAwaitable(
        io_, domain_prober_.Probe(Clock::now() + std::chrono::seconds(10), domain, config_.modules.at(module), debug));
  }

  static const HostReport* Host(const DomainReport& report, const std::string& name) {
    for (const HostReport& host : report.hosts) {
      if (host.name == name) return &host;
    }
    return nullptr;
  }

  // Holds the lines of every probe made so far in the running test, not just the last one.
  std::string FailureLines() const { return ReadFile(log_file_); }

  static testing::TempDir* dir_;
  static Status* setup_;
  static std::string ca_bundle_;
  static std::uint16_t port_;
  static testing::MxHosts* mx_;
  static testing::HttpsPolicyServer* policy_server_;
  static DnsServers* dns_;
  // Static, as each test is a new object and the log names must still differ.
  static int log_count_;

  asio::io_context io_;
  probe::Prober smtp_prober_;
  // Built from smtp_prober_, so it must stay declared after it.
  DomainProber domain_prober_{smtp_prober_};
  config::Config config_;
  std::string log_file_;
  int log_fd_ = -1;
};

testing::TempDir* DomainProbeTest::dir_ = nullptr;
Status* DomainProbeTest::setup_ = nullptr;
std::string DomainProbeTest::ca_bundle_;
std::uint16_t DomainProbeTest::port_ = 0;
testing::MxHosts* DomainProbeTest::mx_ = nullptr;
testing::HttpsPolicyServer* DomainProbeTest::policy_server_ = nullptr;
DnsServers* DomainProbeTest::dns_ = nullptr;
int DomainProbeTest::log_count_ = 0;

TEST_F(DomainProbeTest, DaneVerdictPerHost) {
  struct Case {
    const char* domain;
    const char* module;
    DaneResult dane;
    // Empty where DANE was not judged at all, which is different from a judged "no".
    std::optional<bool> rollover_ready;
    bool success;
  };
  // match.test has a single record for the current key, so a new key would not match: not ready. A
  // CA record outlasts a change of the server's key, and rollover.test already lists another key:
  // both ready. An unsigned zone passes like one without DANE, while bogus or unusable records
  // fail the probe.
  const std::vector<Case> cases = {
      {"match.test", "inbound", DaneResult::kVerified, false, true},
      {"ta.test", "inbound", DaneResult::kVerified, true, true},
      {"rollover.test", "inbound", DaneResult::kVerified, true, true},
      {"mismatch.test", "inbound", DaneResult::kMismatch, false, false},
      {"pkixonly.test", "inbound", DaneResult::kNoUsableRecords, std::nullopt, false},
      {"plain.test", "inbound", DaneResult::kInsecure, std::nullopt, true},
      {"tlsabogus.test", "inbound", DaneResult::kBogus, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    const DomainReport report = Probe(c.domain, c.module);
    ASSERT_FALSE(report.hosts.empty());
    // The hosts come in order of preference, so the first is mx1.
    const HostReport& mx1 = report.hosts.front();
    EXPECT_EQ(mx1.name, std::string("mx1.") + c.domain);
    // The names are compared instead of the enum values so that a failure prints readable text.
    EXPECT_EQ(DaneResultName(mx1.dane), DaneResultName(c.dane));
    EXPECT_EQ(mx1.rollover_ready, c.rollover_ready);
    EXPECT_EQ(report.success, c.success);
    // The handshake finished whatever DANE said: the certificate is known.
    EXPECT_TRUE(mx1.starttls);
    EXPECT_TRUE(mx1.cert_not_after.has_value());
    // Comparing the optional with true also fails when it is empty, so the check must have been
    // made.
    EXPECT_EQ(mx1.pkix_valid, true);
    EXPECT_EQ(mx1.success, c.success);
  }
  // The failure line names the domain, the host and what failed.
  EXPECT_NE(FailureLines().find("Domain probe of mismatch.test: MX mx1.mismatch.test: DANE: "), std::string::npos)
      << FailureLines();
}

TEST_F(DomainProbeTest, AdBitBelievedOnlyFromATrustedResolver) {
  // Stays in force for both probes below, so the loopback resolver alone no longer counts as
  // trusted.
  domain_prober_.DistrustLoopbackResolversForTesting();
  DomainReport report = Probe("mismatch.test");
  ASSERT_EQ(report.hosts.size(), 2u);
  EXPECT_EQ(report.hosts[0].dane, DaneResult::kNotJudged);
  EXPECT_FALSE(report.hosts[0].rollover_ready.has_value());
  EXPECT_TRUE(report.success);  // nothing judged, nothing failed

  // The same zone and resolver, but this module sets dnssec_trusted. The mismatch is seen again,
  // so the setting alone decides whether the AD bit is believed.
  report = Probe("mismatch.test", "trusted");
  ASSERT_EQ(report.hosts.size(), 2u);
  EXPECT_EQ(report.hosts[0].dane, DaneResult::kMismatch);
}

TEST_F(DomainProbeTest, MxHostsAndTheirOutcome) {
  // Both hosts, concurrently, in preference order, with STARTTLS and their
  // own DANE verdicts; every check passes.
  DomainReport report = Probe("Match.Test.", "inbound", true);
  EXPECT_EQ(report.domain, "match.test");
  EXPECT_TRUE(report.success);
  EXPECT_EQ(report.mx_hosts, 2u);
  ASSERT_EQ(report.hosts.size(), 2u);
  EXPECT_EQ(report.hosts[1].name, "mx2.match.test");
  EXPECT_EQ(report.hosts[1].dane, DaneResult::kVerified);
  for (const HostReport& host : report.hosts) EXPECT_TRUE(host.success) << host.name;
  // No message was sent: each conversation ended after the EHLO over TLS.
  EXPECT_TRUE(mx_->mx1().Events("mail").empty());
  // The conversation was closed with QUIT and not just dropped.
  EXPECT_FALSE(mx_->mx1().Events("quit").empty());
  // The transcript shows the answers with their AD bit, the TLSA records,
  // the match, the policy text and the conversations.
  for (const char* text : {"DNS match.test MX: NOERROR, AD 1", "TLSA 3 1 1 ", "DANE: verified by TLSA 3 1 1",
                           "mode: enforce", "S: 220 ", "C: STARTTLS", "Domain probe succeeded"}) {
    EXPECT_NE(report.transcript.find(text), std::string::npos) << text << "\n" << report.transcript;
  }

  struct Case {
    const char* domain;
    const char* module;
    bool success;
    bool null_mx;
    // Counts the MX hosts from DNS, not the hosts probed: nomx.test gives 0 here and still has one
    // host in its list.
    std::size_t mx_hosts;
    std::vector<std::pair<std::string, bool>> hosts;  // name, passed
  };
  // The domain's verdict is separate from that of its hosts. match.test fails under `nullmx`
  // though both hosts pass, because a null MX was expected. half.test has one good host of two,
  // which fails by default and passes with `require: any`.
  const std::vector<Case> cases = {
      {"nullmx.test", "inbound", false, true, 0, {}},
      {"nullmx.test", "nullmx", true, true, 0, {}},
      {"match.test", "nullmx", false, false, 2, {{"mx1.match.test", true}, {"mx2.match.test", true}}},
      // Without MX the domain's own address takes the mail.
      {"nomx.test", "inbound", true, false, 0, {{"nomx.test", true}}},
      {"half.test", "inbound", false, false, 2, {{"mx1.half.test", true}, {"mx2.half.test", false}}},
      {"half.test", "any", true, false, 2, {{"mx1.half.test", true}, {"mx2.half.test", false}}},
      {"nothing.test", "inbound", false, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " " + c.module);
    report = Probe(c.domain, c.module);
    EXPECT_EQ(report.success, c.success);
    EXPECT_EQ(report.null_mx, c.null_mx);
    EXPECT_EQ(report.mx_hosts, c.mx_hosts);
    // Fatal, because the loop below uses the expected size to index the report's hosts.
    ASSERT_EQ(report.hosts.size(), c.hosts.size());
    for (std::size_t i = 0; i < c.hosts.size(); ++i) {
      EXPECT_EQ(report.hosts[i].name, c.hosts[i].first);
      EXPECT_EQ(report.hosts[i].success, c.hosts[i].second);
    }
  }
  // The host that could not be reached has no STARTTLS verdict.
  report = Probe("half.test");
  ASSERT_EQ(report.hosts.size(), 2u);
  EXPECT_FALSE(report.hosts[1].starttls_known);
  EXPECT_TRUE(report.hosts[0].starttls_known);
  // The failure line has to name the unreachable host and the step that failed, not only the
  // domain.
  EXPECT_NE(FailureLines().find("Domain probe of half.test: MX mx2.half.test: Failed to connect to SMTP server: "),
            std::string::npos)
      << FailureLines();
}

TEST_F(DomainProbeTest, MtaStsPolicyAndCoverage) {
  struct Case {
    const char* domain;
    PolicyState policy;
    std::int64_t max_age;
    // Empty when there is no valid policy to compare with, and false only when a policy exists and
    // leaves the host out.
    std::vector<std::optional<bool>> covered;  // per host
    bool success;
    const char* failure;  // in the failure lines
  };
  // A refused policy is reported as invalid with a max_age of 0 but does not fail the domain. An
  // enforced one does when it leaves out a host: in uncovered.test mx1 is listed and mx2 is not,
  // so the probe fails.
  const std::vector<Case> cases = {
      {"match.test", PolicyState::kEnforce, 86400, {true, true}, true, ""},
      {"uncovered.test", PolicyState::kEnforce, 600, {true, false}, false,
       "MX mx2.uncovered.test: MTA-STS: the enforced policy does not cover this host"},
      {"redirect.test", PolicyState::kInvalid, 0, {std::nullopt}, true, "redirect refused"},
      {"html.test", PolicyState::kInvalid, 0, {std::nullopt}, true, "is not text/plain"},
      {"large.test", PolicyState::kInvalid, 0, {std::nullopt}, true, "policy larger than 65536 bytes"},
      {"ta.test", PolicyState::kMissing, 0, {std::nullopt}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    const DomainReport report = Probe(c.domain);
    EXPECT_EQ(PolicyStateName(report.policy), PolicyStateName(c.policy));
    EXPECT_EQ(report.policy_max_age, c.max_age);
    ASSERT_EQ(report.hosts.size(), c.covered.size());
    for (std::size_t i = 0; i < c.covered.size(); ++i) EXPECT_EQ(report.hosts[i].sts_covered, c.covered[i]) << i;
    EXPECT_EQ(report.success, c.success);
    // An empty text is found at position 0 of any string, so the rows without a failure check
    // nothing here.
    EXPECT_NE(FailureLines().find(c.failure), std::string::npos) << FailureLines();
  }
  // Of the two zones, only match.test publishes a TXT record at _smtp._tls.
  EXPECT_TRUE(Probe("match.test").tlsrpt_record);
  EXPECT_FALSE(Probe("ta.test").tlsrpt_record);
}

TEST_F(DomainProbeTest, GaugesFromTheReport) {
  // The `steps` module turns on step_metrics, which the step timings checked at the end need.
  const DomainReport report = Probe("mismatch.test", "steps");
  DomainMetrics gauges(true);
  gauges.Write(report);
  metrics::Registry registry;
  // The path to the text is report, gauges, registry, families, text. Write() comes first, so the
  // values are set before Gather() collects them.
  ASSERT_TRUE(gauges.RegisterInto(registry).ok());
  auto families = registry.Gather();
  ASSERT_TRUE(families.ok()) << families.status().message();
  std::string text;
  for (const metrics::MetricFamily& family : *families) metrics::AppendTextFamily(family, text);
  // Each literal becomes a std::string so that a line end can be added to it. With the line end
  // the whole value must match: "probe_mx_hosts 2" would otherwise also be found in
  // "probe_mx_hosts 20".
  for (const std::string line :
       {"probe_success 0", "probe_mx_hosts 2", "probe_mx_null 0", "probe_mx_success{mx=\"mx1.mismatch.test\"} 0",
        "probe_mx_success{mx=\"mx2.mismatch.test\"} 1", "probe_mx_starttls{mx=\"mx1.mismatch.test\"} 1",
        "probe_mx_tls_pkix_valid{mx=\"mx1.mismatch.test\"} 1",
        "probe_dane_result{mx=\"mx1.mismatch.test\",result=\"mismatch\"} 1",
        "probe_dane_result{mx=\"mx2.mismatch.test\",result=\"no_records\"} 1",
        "probe_dane_rollover_ready{mx=\"mx1.mismatch.test\"} 0", "probe_mta_sts_policy{mode=\"missing\"} 1",
        "probe_mta_sts_max_age_seconds 0", "probe_tlsrpt_record 0"}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // The expiry time and the duration change from run to run, so the text is checked only up to the
  // space before the value.
  EXPECT_NE(text.find("probe_mx_tls_cert_expire{mx=\"mx1.mismatch.test\"} "), std::string::npos);
  EXPECT_NE(text.find("probe_duration_seconds "), std::string::npos);
  // Step timings per host.
  EXPECT_NE(text.find("probe_smtp_step_duration_seconds{mx=\"mx2.mismatch.test\",step=\"starttls\"} "),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace mailgauge::domain
