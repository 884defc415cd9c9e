// End-to-end probes: the real binary asked over HTTP to probe a real SMTP
// server (aiosmtpd) with certificates made in the test. The binary trusts the
// test CA through SSL_CERT_FILE, the standard way to point OpenSSL at a CA
// file, so the verifying path runs as it would against a public server.
#include <csignal>
#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "fixtures/certs.h"
#include "fixtures/smtp_server_process.h"
#include "integration/exposition_text.h"
#include "integration/http_get.h"
#include "integration/mailgauge_process.h"

namespace mailgauge::testing {
namespace {

// FNV-1a, 32 bits, over the 16-byte IPv4-mapped form of 127.0.0.1: what a
// literal IPv4 target hashes to.
double LoopbackHash() {
  // Ten zero bytes and two of 255 lead up to the four address bytes. The zeros still count,
  // because each of them multiplies the hash once.
  const unsigned char bytes[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 127, 0, 0, 1};
  std::uint32_t hash = 2166136261u;
  // The XOR comes before the multiplication, which is what sets FNV-1a apart from FNV-1. The
  // product wraps modulo 2^32, as the hash requires, because the type is unsigned.
  for (unsigned char b : bytes) hash = (hash ^ b) * 16777619u;
  // A double holds every 32-bit integer exactly, so the gauge can be compared for equality.
  return hash;
}

// Gives each test its own certificates, two SMTP servers (STARTTLS with a CA-signed certificate,
// implicit TLS with a self-signed one) and a mailgauge process with a module for each case. Tests
// go through Probe, which checks the shape of the answer and returns its samples, and then compare
// gauges, server events or logs.
class ProbeEndToEnd : public ::testing::Test {
 protected:
  // The order is fixed: the servers need the certificate files, and the process gets the path of
  // the CA file in its environment when it starts.
  void SetUp() override {
    SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
    auto ca_signed = MakeCaSigned(certs_.path(), "mail");
    auto self_signed = MakeSelfSigned(certs_.path(), "self");
    // Both results are checked here because the next two lines dereference them.
    ASSERT_TRUE(ca_signed.ok() && self_signed.ok());
    ca_signed_ = *ca_signed;
    self_signed_ = *self_signed;

    SmtpServerProcess::Options starttls;
    starttls.mode = SmtpServerProcess::Mode::kStartTls;
    starttls.cert_file = ca_signed_.cert_file;
    starttls.key_file = ca_signed_.key_file;
    // These credentials must stay equal to those in the starttls_auth modules below.
    starttls.auth_user = "probe";
    starttls.auth_password = "pa55";
    starttls_ = std::make_unique<SmtpServerProcess>(starttls, certs_.path());
    SmtpServerProcess::Options implicit;
    implicit.mode = SmtpServerProcess::Mode::kImplicitTls;
    implicit.cert_file = self_signed_.cert_file;
    implicit.key_file = self_signed_.key_file;
    implicit_ = std::make_unique<SmtpServerProcess>(implicit);
    ASSERT_TRUE(starttls_->Start().ok());
    ASSERT_TRUE(implicit_->Start().ok());

    // Six spaces put these keys directly under "smtp:", so appending them also ends a nested
    // "auth:" or "tls_config:" block written just before.
    const char* message = "      ehlo: probe.test\n      mail_from: probe@example.org\n"
                          "      mail_to: postmaster@example.org\n";
    // implicit_insecure and implicit_verified differ only in insecure_skip_verify, so a different
    // outcome against the same server comes from that setting. The 60s timeout of patient has to
    // stay well above the time a shutdown may take. The empty braces are the argument list; the
    // environment follows it.
    ASSERT_TRUE(process_.Serve(std::string("modules:\n") +
                               "  starttls_auth:\n    prober: smtp\n    timeout: 10s\n    smtp:\n"
                               "      tls: starttls\n      auth:\n        username: probe\n        password: pa55\n" +
                               message +
                               "  implicit_insecure:\n    prober: smtp\n    smtp:\n      tls: tls\n"
                               "      tls_config:\n        insecure_skip_verify: true\n" +
                               message +
                               "  implicit_verified:\n    prober: smtp\n    smtp:\n      tls: tls\n" + message +
                               "  plain:\n    prober: smtp\n    smtp:\n" + message +
                               // starttls_auth with every optional feature
                               // written out and switched off.
                               "  starttls_auth_off:\n    prober: smtp\n    timeout: 10s\n    smtp:\n"
                               "      tls: starttls\n      preferred_ip_protocol: \"\"\n"
                               "      ip_protocol_fallback: false\n"
                               "      tls_config:\n        server_name: \"\"\n        insecure_skip_verify: false\n"
                               "      auth:\n        username: probe\n        password: pa55\n"
                               "        mechanism: PLAIN\n      quit_after: \"\"\n      step_metrics: false\n" +
                               message +
                               "  patient:\n    prober: smtp\n    timeout: 60s\n    smtp:\n" + message,
                               {}, {"SSL_CERT_FILE=" + ca_signed_.ca_file}))
        << process_.Stderr();
    port_ = process_.port();
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp skipped, and then no process was started.
    if (!ProcessTestsSkipReason().empty()) return;
    // The result is an optional, so a process that is still running compares unequal to 0 and
    // fails the test. The SIGTERM tests have already waited for the exit, and the same status is
    // expected here again.
    EXPECT_EQ(process_.Terminate(), 0);
  }

  // A failed probe also answers 200; its outcome is in probe_success. The checks are EXPECT macros
  // because ASSERT macros cannot be used in a function that returns a value.
  std::map<std::string, double> Probe(const std::string& module, const std::string& target) {
    HttpAnswer answer = Fetch(port_, "/probe?module=" + module + "&target=" + target);
    EXPECT_EQ(answer.status, 200) << module;
    EXPECT_EQ(answer.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
    auto samples = ParseSamples(answer.body);
    // The exporter's own metrics belong to the metrics path and must not turn up in a probe's
    // answer.
    for (const auto& [name, value] : samples) {
      EXPECT_TRUE(name.starts_with("probe_")) << "not a probe metric: " << name;
    }
    return samples;
  }

  // The gauges of a successful TLS probe of `certificate` on 127.0.0.1.
  void ExpectTlsSuccess(const std::map<std::string, double>& samples, const CertificateFiles& certificate) {
    std::map<std::string, double> want = {
        {"probe_success", 1},
        {"probe_message_sent", 1},
        {"probe_smtp_tls", 1},
        // aiosmtpd's "250 OK: queued" to the message text, without an
        // enhanced code.
        {"probe_smtp_status_code", 250},
        {"probe_smtp_enhanced_status_code", -1},
        {"probe_ip_protocol", 4},
        {"probe_ip_addr_hash", LoopbackHash()},
        {"probe_tls_cert_expire", static_cast<double>(certificate.not_after)},
        {"probe_tls_version_info{version=\"772\"}", 1},
        {"probe_tls_info{fingerprint_sha256=\"" + certificate.fingerprint_sha256 + "\"}", 1},
    };
    for (const auto& [name, value] : want) {
      auto it = samples.find(name);
      // Guards the dereference below. A failure leaves only this helper, and the calling test goes
      // on.
      ASSERT_NE(it, samples.end()) << "missing " << name;
      EXPECT_EQ(it->second, value) << name;
    }
    EXPECT_GT(samples.at("probe_duration_seconds"), 0);
    EXPECT_GE(samples.at("probe_dns_lookup_time_seconds"), 0);
    // The ten gauges above and the two timings make twelve, so an unexpected extra sample fails
    // too.
    EXPECT_EQ(samples.size(), 12u);
  }

  // Members are destroyed in reverse order: the process goes first, then the servers, and the
  // certificate directory last.
  TempDir certs_;
  CertificateFiles ca_signed_, self_signed_;
  std::unique_ptr<SmtpServerProcess> starttls_, implicit_;
  MailgaugeProcess process_;
  std::uint16_t port_ = 0;
};

TEST_F(ProbeEndToEnd, StartTlsWithAuthPlainDeliversTheMessage) {
  ExpectTlsSuccess(Probe("starttls_auth", starttls_->Target()), ca_signed_);
  auto auth = starttls_->Events("auth");
  // Exactly one event can be expected because the server was started for this test alone.
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["mechanism"], "PLAIN");
  EXPECT_EQ(auth[0]["success"], "true");
  auto data = starttls_->Events("data");
  ASSERT_EQ(data.size(), 1u);
  // The message must have travelled after the upgrade to TLS, not before it.
  EXPECT_EQ(data[0]["tls"], "true");
  EXPECT_EQ(data[0]["content"],
            "From: probe@example.org\r\nTo: postmaster@example.org\r\nSubject: SMTP Probe\r\n\r\n"
            "This is a test message from the mailgauge.\r\n");
}

// The answer a request gets without asking for any optional feature is the
// answer with each of them written out and switched off, byte for byte but
// for the two timings.
TEST_F(ProbeEndToEnd, TheDefaultAnswerIsTheSameWithEveryAdditionSwitchedOff) {
  auto fetch = [&](const std::string& query) {
    HttpAnswer answer = Fetch(port_, "/probe?" + query + "&target=" + starttls_->Target());
    EXPECT_EQ(answer.status, 200) << query;
    // The leading line feed keeps the HELP and TYPE lines out of the match, as there the name does
    // not start the line. "\nprobe_duration_seconds 0.03" becomes "\nprobe_duration_seconds
    // <time>".
    static const std::regex kTimings(R"(\n(probe_duration_seconds|probe_dns_lookup_time_seconds) [^\n]+)");
    return std::regex_replace(answer.body, kTimings, "\n$1 <time>");
  };
  const std::string plain = fetch("module=starttls_auth");
  // Without this, two equally failed probes would pass the comparison below.
  EXPECT_NE(plain.find("\nprobe_success 1\n"), std::string::npos) << plain;
  EXPECT_EQ(fetch("module=starttls_auth_off&hostname=&debug=false"), plain);
}

TEST_F(ProbeEndToEnd, ImplicitTlsAcceptsASelfSignedCertificateOnlyWhenToldTo) {
  ExpectTlsSuccess(Probe("implicit_insecure", implicit_->Target()), self_signed_);

  auto refused = Probe("implicit_verified", implicit_->Target());
  EXPECT_EQ(refused["probe_success"], 0);
  EXPECT_EQ(refused["probe_smtp_tls"], 0);
  // Indexing a missing key would insert a 0, so count() tells an absent gauge (-1) from one that
  // is present and zero.
  EXPECT_EQ(refused.count("probe_tls_cert_expire") ? refused["probe_tls_cert_expire"] : -1, 0);
  EXPECT_EQ(refused.size(), 10u);  // no TLS version or certificate members
  std::regex failure(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d TLS connection failed: .+)");
  bool reported = false;
  for (const auto& line : process_.StderrLines()) reported = reported || std::regex_match(line, failure);
  EXPECT_TRUE(reported) << process_.Stderr();
}

TEST_F(ProbeEndToEnd, OverlappingProbesOfDifferentModulesKeepTheirOwnValues) {
  // A plain probe of a server that greets after a second runs while TLS
  // probes of other modules come and go; every answer shows only its own
  // probe's values.
  SmtpServerProcess::Options options;
  // The delay holds the plain probe open while the loop below runs its TLS probes.
  options.greeting_delay_seconds = 1;
  SmtpServerProcess slow_server(options);
  ASSERT_TRUE(slow_server.Start().ok());

  std::map<std::string, double> slow;
  std::thread slow_probe([&] { slow = Probe("plain", slow_server.Target()); });
  for (int i = 0; i < 3; ++i) {
    ExpectTlsSuccess(Probe("implicit_insecure", implicit_->Target()), self_signed_);
    auto refused = Probe("implicit_verified", implicit_->Target());
    EXPECT_EQ(refused["probe_success"], 0);
    EXPECT_EQ(refused.size(), 10u);
  }
  // The thread writes the map, so it may be read only after the join.
  slow_probe.join();
  EXPECT_EQ(slow["probe_success"], 1);
  EXPECT_EQ(slow["probe_smtp_tls"], 0);
  // A certificate expiry leaking in from one of the TLS probes would show here as a value other
  // than zero.
  EXPECT_EQ(slow["probe_tls_cert_expire"], 0);
  EXPECT_EQ(slow.size(), 10u);  // no TLS members
  EXPECT_GE(slow["probe_duration_seconds"], 1.0);
}

TEST_F(ProbeEndToEnd, SigtermLetsAProbeInFlightFinish) {
  SmtpServerProcess::Options options;
  options.greeting_delay_seconds = 1;
  SmtpServerProcess slow_server(options);
  ASSERT_TRUE(slow_server.Start().ok());

  std::map<std::string, double> answer;
  std::thread in_flight([&] { answer = Probe("plain", slow_server.Target()); });
  // At 300 ms the request should be waiting for the greeting, which is due after one second, so
  // the signal meets a probe in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  process_.Signal(SIGTERM);
  in_flight.join();
  EXPECT_EQ(answer["probe_success"], 1);
  EXPECT_EQ(process_.Wait(), 0);
  EXPECT_TRUE(process_.LogFile().ends_with("服务器已退出\n")) << process_.LogFile();
}

TEST_F(ProbeEndToEnd, SigtermClosesAProbeThatOutlastsTheGracePeriod) {
  // A server that accepts connections (into its backlog) and never greets.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string target = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  HttpAnswer answer;
  std::thread in_flight([&] { answer = Fetch(port_, "/probe?module=patient&target=" + target); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto signalled = std::chrono::steady_clock::now();
  process_.Signal(SIGTERM);
  // The wait comes before the join because the end of the process closes the connection on which
  // Fetch is blocked.
  EXPECT_EQ(process_.Wait(std::chrono::seconds(20)), 0);
  in_flight.join();
  EXPECT_EQ(answer.status, 0);  // cut off: no answer
  // The module's own timeout is 60 seconds, so an end within 15 cannot come from the probe giving
  // up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(15));
  EXPECT_TRUE(process_.LogFile().ends_with("服务器已退出\n")) << process_.LogFile();
}

}  // namespace
}  // namespace mailgauge::testing
