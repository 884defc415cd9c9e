// Probes against a real SMTP server (aiosmtpd) in plain, STARTTLS and
// implicit-TLS modes.
#include <gtest/gtest.h>

#include "probe/target.h"
#include "probe_test_support.h"
#include "smtp/commands.h"
#include "test_login.h"

namespace mailgauge::probe {
namespace {

using namespace std::string_literals;

using testing::CertificateFiles;
using testing::SmtpServerProcess;


// A null certs leaves both file options untouched, which suits plain mode. The pointer is read
// only during the call, so passing the address of a local is fine.
SmtpServerProcess::Options ServerOptions(SmtpServerProcess::Mode mode, const CertificateFiles* certs = nullptr) {
  SmtpServerProcess::Options options;
  options.mode = mode;
  if (certs != nullptr) {
    options.cert_file = certs->cert_file;
    options.key_file = certs->key_file;
  }
  return options;
}

// Takes the options by value and returns the changed copy, so it can wrap a ServerOptions() call
// directly.
SmtpServerProcess::Options WithAuth(SmtpServerProcess::Options options) {
  options.auth_user = kUser;
  options.auth_password = kPassword;
  return options;
}

class RealServerTest : public ProbeTestBase {
 protected:
  // The message the server must have received: the three header lines, the
  // empty line and the body line, ended by the CR LF before the terminator.
  static std::string ExpectedContent() {
    // TestMessage() ends without a line break; the server counts the CR LF in front of the
    // terminating dot as part of the content, so it is added here.
    return smtp::TestMessage("probe@example.com", "sink@example.net") + "\r\n";
  }

  // Checks the gauges of a probe whose TLS session got through, against the certificate the server
  // was started with. A failed ASSERT leaves only this helper, not the calling test, which goes on
  // with its own checks.
  void ExpectTlsFacts(const CertificateFiles& certs) {
    EXPECT_EQ(Value("probe_smtp_tls"), 1);
    const auto versions = Members("probe_tls_version_info");
    ASSERT_EQ(versions.size(), 1u);
    // The label is the protocol version number in decimal: 771 is 0x0303, TLS 1.2, and 772 is
    // 0x0304, TLS 1.3. Which one is negotiated depends on both ends, so either will do.
    EXPECT_TRUE(versions.begin()->first == "771" || versions.begin()->first == "772") << versions.begin()->first;
    EXPECT_EQ(versions.begin()->second, 1);
    // Comparing the whole map also rules out a second fingerprint, such as one left by another
    // certificate.
    EXPECT_EQ(Members("probe_tls_info"), (std::map<std::string, double>{{certs.fingerprint_sha256, 1}}));
    EXPECT_EQ(Value("probe_tls_cert_expire"), static_cast<double>(certs.not_after));
  }
};

// Follows one message from both ends: the gauges show what the probe concluded, and the server's
// events show what arrived. The TLS gauges must stay at zero or without any labelled value, since
// no handshake took place.
TEST_F(RealServerTest, PlainConversationDeliversTheTestMessage) {
  SmtpServerProcess& server = StartServer({});
  const ProbeOutcome outcome = Probe(server.Target(), Settings());
  EXPECT_TRUE(outcome.accepted);
  EXPECT_EQ(Messages(), std::vector<std::string>{});

  EXPECT_EQ(Value("probe_success"), 1);
  EXPECT_EQ(Value("probe_message_sent"), 1);
  EXPECT_GT(Value("probe_duration_seconds"), 0);
  EXPECT_EQ(Value("probe_smtp_tls"), 0);
  EXPECT_EQ(Value("probe_ip_protocol"), 4);
  const auto literal = ParseIpLiteral("127.0.0.1");
  // An IPv4 literal is hashed in its 16-byte IPv4-mapped form: ten zero bytes, two bytes of 255,
  // then 127, 0, 0, 1. Hashing just the four address bytes would give another value.
  EXPECT_EQ(Value("probe_ip_addr_hash"), Fnv1a32(literal->bytes.data(), 16));
  EXPECT_TRUE(Members("probe_tls_version_info").empty());
  EXPECT_TRUE(Members("probe_tls_info").empty());
  EXPECT_EQ(Value("probe_tls_cert_expire"), 0);
  // aiosmtpd's "250 OK: queued" to the message text decided it, without an
  // enhanced code.
  EXPECT_EQ(Value("probe_smtp_status_code"), 250);
  EXPECT_EQ(Value("probe_smtp_enhanced_status_code"), -1);

  const auto ehlo = server.Events("ehlo");
  ASSERT_EQ(ehlo.size(), 1u);
  EXPECT_EQ(ehlo[0].at("hostname"), "probe.test");
  const auto mail = server.Events("mail");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].at("address"), "probe@example.com");
  EXPECT_EQ(mail[0].at("options"), "BODY=8BITMIME");  // the server offers 8BITMIME
  const auto data = server.Events("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].at("rcpt_tos"), "sink@example.net");
  EXPECT_EQ(data[0].at("content"), ExpectedContent());
  EXPECT_TRUE(server.WaitForEvent("quit", 5s));
}

// The server's tls flag on each event proves the order: the first EHLO is in clear text, the
// second is encrypted, and the message follows inside TLS. Verification is skipped because the
// certificate is self-signed, but the certificate gauges are filled all the same.
TEST_F(RealServerTest, StartTlsWithAuthPlain) {
  const CertificateFiles certs = SelfSigned();
  SmtpServerProcess& server = StartServer(WithAuth(ServerOptions(SmtpServerProcess::Mode::kStartTls, &certs)));
  config::SMTPProbe settings = Settings("starttls");
  settings.tls_config.insecure_skip_verify = true;
  settings.auth = {kUser, kPassword};
  const ProbeOutcome outcome = Probe(server.Target(), settings);
  EXPECT_TRUE(outcome.accepted);
  EXPECT_EQ(Messages(), std::vector<std::string>{});
  ExpectTlsFacts(certs);

  // EHLO before and after the upgrade, then AUTH PLAIN inside TLS.
  const auto ehlo = server.Events("ehlo");
  ASSERT_EQ(ehlo.size(), 2u);
  EXPECT_EQ(ehlo[0].at("tls"), "false");
  EXPECT_EQ(ehlo[1].at("tls"), "true");
  const auto auth = server.Events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].at("mechanism"), "PLAIN");
  EXPECT_EQ(auth[0].at("login"), kUser);
  EXPECT_EQ(auth[0].at("success"), "true");
  const auto data = server.Events("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].at("tls"), "true");
  EXPECT_EQ(data[0].at("content"), ExpectedContent());
}

// A refused AUTH must end the session before any message is sent, while QUIT still follows.
TEST_F(RealServerTest, WrongPasswordFailsAuthentication) {
  SmtpServerProcess& server = StartServer(WithAuth(ServerOptions(SmtpServerProcess::Mode::kPlain)));
  config::SMTPProbe settings = Settings();
  settings.auth = {kUser, "wrong"};
  EXPECT_FALSE(Probe(server.Target(), settings).accepted);
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  // rfind with position 0 matches only at the start of the string, so this is a prefix test; the
  // server's own wording after the code is left open.
  EXPECT_EQ(messages[0].rfind("Authentication failed: SMTP error 535", 0), 0u) << messages[0];
  EXPECT_TRUE(server.Events("data").empty());
  EXPECT_TRUE(server.WaitForEvent("quit", 5s));
}

TEST_F(RealServerTest, ImplicitTlsSkippingVerification) {
  const CertificateFiles certs = SelfSigned();
  SmtpServerProcess& server = StartServer(ServerOptions(SmtpServerProcess::Mode::kImplicitTls, &certs));
  config::SMTPProbe settings = Settings("tls");
  settings.tls_config.insecure_skip_verify = true;
  EXPECT_TRUE(Probe(server.Target(), settings).accepted);
  EXPECT_EQ(Messages(), std::vector<std::string>{});
  ExpectTlsFacts(certs);
  // at(0) throws if no message arrived, so an empty event list fails the test instead of reading
  // past the end.
  EXPECT_EQ(server.Events("data").at(0).at("content"), ExpectedContent());
}

// With verification on, the handshake fails before any SMTP command, so the server has no event at
// all and probe_smtp_tls stays 0. The address gauges are set earlier, by the lookup, and survive
// the failure.
TEST_F(RealServerTest, ImplicitTlsRejectsASelfSignedCertificate) {
  const CertificateFiles certs = SelfSigned();
  SmtpServerProcess& server = StartServer(ServerOptions(SmtpServerProcess::Mode::kImplicitTls, &certs));
  EXPECT_FALSE(Probe(server.Target(), Settings("tls")).accepted);
  EXPECT_EQ(Messages(), std::vector<std::string>{
                            "TLS connection failed: tls: failed to verify certificate: self-signed certificate"});
  EXPECT_EQ(Value("probe_success"), 0);
  EXPECT_EQ(Value("probe_smtp_tls"), 0);
  EXPECT_TRUE(Members("probe_tls_version_info").empty());
  EXPECT_EQ(Value("probe_ip_protocol"), 4);  // the lookup gauges are written
  EXPECT_TRUE(server.Events().empty());
}

// Sets up three servers whose chains all verify but whose certificates name different hosts, so
// the outcome of each target depends on the name or address check alone.
TEST_F(RealServerTest, ImplicitTlsVerifiesChainAndName) {
  testing::CertificateRequest request;  // localhost, 127.0.0.1 and ::1
  auto good = testing::MakeCaSigned(dir_.path(), "good", request);
  // The same request is edited and reused, so the order matters: "good" is made with the defaults,
  // "other" with one foreign DNS name and no addresses, and "cn-only" with neither.
  request.dns_names = {"other.test"};
  request.ip_addresses = {};
  auto other = testing::MakeCaSigned(dir_.path(), "other", request);
  // The host only in the subject's common name, with no subjectAltName.
  request.dns_names = {};
  auto cn_only = testing::MakeCaSigned(dir_.path(), "cn-only", request);
  ASSERT_TRUE(good.ok() && other.ok() && cn_only.ok());
  // All three CAs are trusted first. Without that, the mismatch cases would fail on the chain and
  // never show the name check.
  ASSERT_TRUE(prober_.AddTrustedCaFileForTesting(good->ca_file).ok());
  ASSERT_TRUE(prober_.AddTrustedCaFileForTesting(other->ca_file).ok());
  ASSERT_TRUE(prober_.AddTrustedCaFileForTesting(cn_only->ca_file).ok());

  // The references are used after further StartServer() calls, so a started server has to stay
  // where it is until the test ends.
  const SmtpServerProcess& good_server = StartServer(ServerOptions(SmtpServerProcess::Mode::kImplicitTls, &*good));
  const SmtpServerProcess& other_server = StartServer(ServerOptions(SmtpServerProcess::Mode::kImplicitTls, &*other));
  const SmtpServerProcess& cn_only_server =
      StartServer(ServerOptions(SmtpServerProcess::Mode::kImplicitTls, &*cn_only));

  struct Case {
    std::string target;
    std::string failure;  // empty: the probe succeeds
  };
  const std::vector<Case> cases = {
      {"localhost:" + std::to_string(good_server.port()), ""},
      {"127.0.0.1:" + std::to_string(good_server.port()), ""},  // the IP address SAN
      {"localhost:" + std::to_string(other_server.port()),
       "TLS connection failed: tls: failed to verify certificate: hostname mismatch"},
      {"127.0.0.1:" + std::to_string(other_server.port()),
       "TLS connection failed: tls: failed to verify certificate: IP address mismatch"},
      {"localhost:" + std::to_string(cn_only_server.port()),
       "TLS connection failed: tls: failed to verify certificate: hostname mismatch"},
      // IPv4 written as IPv4-mapped IPv6 is checked against the IPv4 SAN.
      {"[::ffff:127.0.0.1]:" + std::to_string(good_server.port()), ""},
      {"[::ffff:127.0.0.1]:" + std::to_string(other_server.port()),
       "TLS connection failed: tls: failed to verify certificate: IP address mismatch"},
      // The part before a NUL byte must not be what is resolved and verified.
      {"localhost\0.attacker.example:"s + std::to_string(good_server.port()),
       "DNS lookup failed: lookup localhost\\x00.attacker.example: no such host"},
      {"127.0.0.1\0.attacker.example:"s + std::to_string(good_server.port()),
       "DNS lookup failed: lookup 127.0.0.1\\x00.attacker.example: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Outcome() gives an empty string for a successful probe, so one comparison covers both
    // results.
    EXPECT_EQ(Outcome(c.target, Settings("tls")), c.failure);
  }
}

TEST_F(RealServerTest, ImplicitTlsFailingAtEhloReportsTlsWithoutFacts) {
  const CertificateFiles certs = SelfSigned();
  SmtpServerProcess& server = StartServer(ServerOptions(SmtpServerProcess::Mode::kImplicitTls, &certs));
  config::SMTPProbe settings = Settings("tls");
  settings.tls_config.insecure_skip_verify = true;
  // The line break makes the probe refuse to build the EHLO line, which happens after the implicit
  // TLS handshake. That places the failure between an established TLS connection and the first
  // SMTP command.
  settings.ehlo = "bad\nname";
  EXPECT_FALSE(Probe(server.Target(), settings).accepted);
  EXPECT_EQ(Messages(),
            std::vector<std::string>{"Failed to send EHLO: smtp: a line must not contain CR or LF"});
  // The probe reports that TLS was in use, but version, fingerprint and expiry are not written
  // when EHLO fails.
  EXPECT_EQ(Value("probe_smtp_tls"), 1);
  EXPECT_TRUE(Members("probe_tls_version_info").empty());
  EXPECT_TRUE(Members("probe_tls_info").empty());
  EXPECT_EQ(Value("probe_tls_cert_expire"), 0);
}

TEST_F(RealServerTest, ASlowGreetingWithinTheDeadlineStillSucceeds) {
  SmtpServerProcess::Options options;
  // One second is well inside the 10s deadline. The elapsed time is compared with 900ms, which
  // leaves some room for timing differences between the two processes.
  options.greeting_delay_seconds = 1.0;
  SmtpServerProcess& server = StartServer(options);
  const ProbeOutcome outcome = Probe(server.Target(), Settings(), 10s);
  EXPECT_TRUE(outcome.accepted);
  EXPECT_GE(outcome.elapsed, 900ms);
}

TEST_F(RealServerTest, AllowedTargetsDecideBeforeAnyLookupOrConnection) {
  SmtpServerProcess& server = StartServer(WithAuth(ServerOptions(SmtpServerProcess::Mode::kPlain)));
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string target;
    std::vector<std::string> allowed;
    bool accepted;
  };
  // In the second case the address entry has the wrong port and the name entry does not stand for
  // its address, so neither admits the target. In the third the list is set but empty, which
  // admits nothing.
  const Case cases[] = {
      {"localhost:" + port, {"127.0.0.1:" + port}, false},  // a name is not admitted by its address
      {"127.0.0.1:" + port, {"127.0.0.1:1", "LocalHost:" + port}, false},
      {"127.0.0.1:" + port, {}, false},
      {"localhost:" + port, {"LOCALHOST:" + port}, true},
      {"127.0.0.1:" + port, {"192.0.2.0/24:*", "127.0.0.0/8:*"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The server and the message log are shared by all cases, so each one compares with the counts
    // taken just before its probe.
    const std::size_t ehlos = server.Events("ehlo").size();
    const std::size_t messages = Messages().size();
    config::SMTPProbe settings = Settings();
    settings.auth = {kUser, kPassword};
    auto list = std::make_shared<std::vector<config::TargetPattern>>();
    for (const std::string& entry : c.allowed) list->push_back(*config::ParseTargetPattern(entry));
    settings.allowed_targets = list;

    EXPECT_EQ(Probe(c.target, settings).accepted, c.accepted);
    if (c.accepted) {
      EXPECT_EQ(server.Events("ehlo").size(), ehlos + 1);
      // The remaining checks are about refusals: one new message, no new EHLO and no address
      // gauge.
      continue;
    }
    const auto lines = Messages();
    ASSERT_EQ(lines.size(), messages + 1);
    EXPECT_EQ(lines.back(), "Target not allowed: " + c.target + " matches no entry of allowed_targets");
    EXPECT_EQ(server.Events("ehlo").size(), ehlos);  // the server never heard of it
    EXPECT_EQ(Value("probe_ip_protocol"), 0);      // nor was the name looked up
  }
  // Counted over the whole table, so the admitted localhost case asks no DNS question either.
  EXPECT_EQ(dns_.questions(), 0);
}

}  // namespace
}  // namespace mailgauge::probe
