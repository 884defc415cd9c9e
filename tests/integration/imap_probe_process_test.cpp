// The IMAP probe end to end: the real binary asked over HTTP to probe a real
// Dovecot (tests/fixtures/mail_stack_process.h) over plain text, STARTTLS and
// implicit TLS, with a certificate made in the test.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/certs.h"
#include "fixtures/mail_stack_process.h"
#include "integration/exposition_text.h"
#include "integration/http_get.h"
#include "integration/mailgauge_process.h"
#include "smtp/base64.h"

namespace mailgauge::testing {
namespace {

// Starts a Dovecot and a mailgauge with one module per situation, anew for each test. The order of
// the members matters at the end: they are destroyed in reverse, so mailgauge goes first, then the
// mail stack, and the certificate directory last.
class ImapProbeEndToEnd : public ::testing::Test {
 protected:
  // Each step feeds the next: the certificate paths go to the mail stack, whose user and password
  // go into the module configuration, so mailgauge is started last. A skip or a failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
    if (const std::string why = MailStackProcess::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    auto certs = MakeCaSigned(certs_.path(), "imap");
    ASSERT_TRUE(certs.ok()) << certs.status().message();
    certs_files_ = *certs;
    MailStackProcess::Options options;
    options.cert_file = certs_files_.cert_file;
    options.key_file = certs_files_.key_file;
    stack_ = std::make_unique<MailStackProcess>(options);
    const Status started = stack_->Start();
    ASSERT_TRUE(started.ok()) << started.message();

    const std::string password = stack_->password();
    // The file ends in a newline that is not part of the password; the starttls module reads it
    // and must still log in.
    const std::string password_file = process_.WriteFile("imap-password", password + "\n");
    // Six spaces put these keys under a module's `imap:`, so the fragment must follow that block
    // directly. The password is unquoted and has to read as a plain YAML string.
    const std::string login = "      username: " + stack_->user() + "\n      password: " + password + "\n";
    ASSERT_TRUE(process_.Serve(
        "modules:\n"
        "  plain:\n    prober: imap\n    imap:\n" + login +
            // The module's own trust store, and the password from a file.
            "  starttls:\n    prober: imap\n    timeout: 10s\n    imap:\n      tls: starttls\n"
            "      username: " + stack_->user() + "\n      password_file: " + password_file + "\n"
            "      tls_config:\n        ca_file: " + certs_files_.ca_file + "\n      step_metrics: true\n"
            // The shared verifying context, which trusts SSL_CERT_FILE.
            "  implicit:\n    prober: imap\n    imap:\n      tls: tls\n" + login +
            "  wrong_password:\n    prober: imap\n    imap:\n      username: " + stack_->user() +
            "\n      password: not-" + password + "\n      step_metrics: true\n"
            "  missing_mailbox:\n    prober: imap\n    imap:\n      mailbox: Nowhere\n" + login +
            "  ip6_or_else:\n    prober: imap\n    imap:\n      preferred_ip_protocol: ip6\n" + login +
            "  ip6_only:\n    prober: imap\n    imap:\n      preferred_ip_protocol: ip6\n"
            "      ip_protocol_fallback: false\n" + login,
        {}, {"SSL_CERT_FILE=" + certs_files_.ca_file}))
        << process_.Stderr();
  }

  // GoogleTest calls this even when SetUp skipped, and then no process was started, so the same
  // conditions are asked again.
  void TearDown() override {
    if (!ProcessTestsSkipReason().empty() || !MailStackProcess::SkipReason().empty()) return;
    EXPECT_EQ(process_.Terminate(), 0);
  }

  // A failed probe still answers 200 and shows itself in probe_success. `target` and `extra` go
  // into the URL unescaped, and `extra` brings its own leading `&`.
  HttpAnswer Probe(const std::string& module, const std::string& target, const std::string& extra = "") {
    HttpAnswer answer = Fetch(process_.port(), "/probe?module=" + module + "&target=" + target + extra);
    EXPECT_EQ(answer.status, 200) << module << ": " << answer.body;
    return answer;
  }

  // The pattern must match the whole rest of the line after date and time, hence the closing `.*`
  // in callers. All output since the start is searched, so a line from an earlier probe of the
  // same test matches too.
  bool StderrHas(const std::string& pattern) const {
    const std::regex line("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d " + pattern);
    for (const std::string& text : process_.StderrLines()) {
      if (std::regex_match(text, line)) return true;
    }
    return false;
  }

  TempDir certs_;
  CertificateFiles certs_files_;
  std::unique_ptr<MailStackProcess> stack_;
  MailgaugeProcess process_;
};

TEST_F(ImapProbeEndToEnd, SucceedsOverEachTransportAndFailsClearlyOnARefusal) {
  const std::string imaps = "127.0.0.1:" + std::to_string(stack_->imaps_port());
  struct Case {
    std::string module;
    std::string target;
    bool success;
    bool tls;
    std::string failure_line;  // a pattern of the line on standard error, for a failure
    std::string failed_step;   // with step_metrics
  };
  // plain and starttls use the same port; implicit goes to the IMAPS one. failed_step is empty for
  // missing_mailbox because that module does not ask for step_metrics.
  const Case cases[] = {
      {"plain", stack_->ImapTarget(), true, false, "", ""},
      {"starttls", stack_->ImapTarget(), true, true, "", ""},
      {"implicit", imaps, true, true, "", ""},
      {"wrong_password", stack_->ImapTarget(), false, false, "IMAP login failed: imap: login refused: NO .*", "login"},
      {"missing_mailbox", stack_->ImapTarget(), false, false, "IMAP select failed: imap: SELECT Nowhere refused: NO .*",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const HttpAnswer answer = Probe(c.module, c.target);
    std::map<std::string, double> samples = ParseSamples(answer.body);
    EXPECT_EQ(samples["probe_success"], c.success ? 1 : 0) << answer.body;
    EXPECT_EQ(samples["probe_imap_tls"], c.tls ? 1 : 0) << answer.body;
    EXPECT_EQ(samples["probe_ip_protocol"], 4);
    EXPECT_GT(samples["probe_duration_seconds"], 0);
    // operator[] reads an absent sample as 0, so presence is asked for with contains().
    EXPECT_TRUE(samples.contains("probe_dns_lookup_time_seconds"));
    // No SMTP gauge in an IMAP answer.
    for (const auto& [name, value] : samples) EXPECT_FALSE(name.starts_with("probe_smtp")) << name;
    if (c.tls) {
      EXPECT_EQ(samples["probe_tls_cert_expire"], static_cast<double>(certs_files_.not_after));
      EXPECT_EQ(samples["probe_tls_info{fingerprint_sha256=\"" + certs_files_.fingerprint_sha256 + "\"}"], 1);
      // 772 is 0x0304, the protocol's number for TLS 1.3.
      EXPECT_EQ(samples["probe_tls_version_info{version=\"772\"}"], 1) << answer.body;
    }
    if (!c.failure_line.empty()) {
      // Standard error is read without waiting, so the line has to be there before the answer
      // arrives.
      EXPECT_TRUE(StderrHas(c.failure_line)) << process_.Stderr();
    }
    if (!c.failed_step.empty()) {
      EXPECT_EQ(samples["probe_imap_failed_step_info{step=\"" + c.failed_step + "\"}"], 1) << answer.body;
    }
  }
  // The step timings, only where the module asks for them.
  const std::map<std::string, double> timed = ParseSamples(Probe("starttls", stack_->ImapTarget()).body);
  for (const char* step : {"resolve", "connect", "greeting", "starttls", "login", "select", "logout"}) {
    EXPECT_TRUE(timed.contains("probe_imap_step_duration_seconds{step=\"" + std::string(step) + "\"}")) << step;
  }
  EXPECT_FALSE(ParseSamples(Probe("plain", stack_->ImapTarget()).body).contains(
      "probe_imap_step_duration_seconds{step=\"login\"}"));

  // An IPv4 target serves a module that prefers IPv6 only where it may fall back.
  EXPECT_EQ(ParseSamples(Probe("ip6_or_else", stack_->ImapTarget()).body)["probe_success"], 1);
  // The target is an IPv4 address: with ip6 preferred and no fallback the probe ends at the
  // resolve step, before it connects.
  EXPECT_EQ(ParseSamples(Probe("ip6_only", stack_->ImapTarget()).body)["probe_success"], 0);
  EXPECT_TRUE(StderrHas("IMAP resolve failed: lookup 127\\.0\\.0\\.1: no IPv6 address")) << process_.Stderr();
}

TEST_F(ImapProbeEndToEnd, DebugShowsTheConversationWithTheLoginRedacted) {
  const HttpAnswer answer = Probe("plain", stack_->ImapTarget(), "&debug=true");
  EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
  const std::string& body = answer.body;
  // Parts with a newline at both ends pin a whole line; the others may continue, as the server's
  // capabilities and the durations vary.
  for (const char* part : {"step resolve", "resolved in ", "S: * OK [CAPABILITY ", "C: A1 AUTHENTICATE PLAIN <redacted>",
                           "C: A2 SELECT INBOX", "step logout", "probe succeeded after ", "\nMetrics:\n",
                           "\nprobe_success 1\n"}) {
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }
  // AUTHENTICATE PLAIN sends NUL, user, NUL, password in Base64: user u with password p is 00 75
  // 00 70, or AHUAcA==. The length 1 matters, since a string built from "\0" alone would be empty.
  const std::string secret =
      smtp::Base64Encode(std::string("\0", 1) + stack_->user() + '\0' + stack_->password());
  // Both forms are searched for, because the clear password would not be found inside the encoded
  // one.
  EXPECT_EQ(body.find(stack_->password()), std::string::npos) << body;
  EXPECT_EQ(body.find(secret), std::string::npos) << body;

  // Over TLS, the session and the server's certificate, as an SMTP transcript shows them.
  const std::string tls = Probe("starttls", stack_->ImapTarget(), "&debug=true").body;
  // The issuer ends in the name given to MakeCaSigned in SetUp. The validity date is matched by
  // its first two digits, so the test does not depend on the day it runs.
  for (const char* part : {"] TLS established: TLSv1.3, cipher TLS_", "] TLS certificate subject: CN=localhost\n",
                           "] TLS certificate issuer: CN=mailgauge test CA imap\n",
                           "] TLS certificate alternative names: DNS:localhost, IP:127.0.0.1, IP:::1\n",
                           "] TLS certificate valid from 20"}) {
    EXPECT_NE(tls.find(part), std::string::npos) << part << "\n" << tls;
  }

  const std::string refused = Probe("wrong_password", stack_->ImapTarget(), "&debug=true").body;
  EXPECT_NE(refused.find("failed: IMAP login failed: imap: login refused: NO"), std::string::npos) << refused;
  EXPECT_NE(refused.find("\nprobe_success 0\n"), std::string::npos) << refused;
}

}  // namespace
}  // namespace mailgauge::testing
