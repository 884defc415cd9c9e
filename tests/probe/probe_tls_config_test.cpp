// tls_config settings against a real server (aiosmtpd) with certificates
// made in the test: the server name sent and verified (from the module, or
// from the request where the module allows it), the module's own CA, a client certificate the server
// requires, and limits on the TLS version.
#include <gtest/gtest.h>

#include <optional>

#include "probe/tls_client.h"
#include "probe_test_support.h"

namespace mailgauge::probe {
namespace {

using testing::CertificateFiles;
using testing::SmtpServerProcess;

class TlsConfigTest : public ProbeTestBase {
 protected:
  void SetUp() override {
    ProbeTestBase::SetUp();
    // The server's certificate names a host, not the address it is reached on.
    testing::CertificateRequest server_request;
    server_request.common_name = "mx.example.test";
    server_request.dns_names = {"mx.example.test"};
    server_request.ip_addresses = {};
    auto server = testing::MakeCaSigned(dir_.path(), "server", server_request);
    testing::CertificateRequest client_request;
    client_request.common_name = "probe client";
    client_request.dns_names = {};
    client_request.ip_addresses = {};
    client_request.extended_key_usage = "clientAuth";
    auto client = testing::MakeCaSigned(dir_.path(), "client", client_request);
    ASSERT_TRUE(server.ok() && client.ok());
    server_certs_ = *server;
    client_certs_ = *client;
  }

  SmtpServerProcess& StartTlsServer(SmtpServerProcess::Mode mode, const std::string& client_ca = "",
                                    const std::string& max_version = "") {
    SmtpServerProcess::Options options;
    options.mode = mode;
    options.cert_file = server_certs_.cert_file;
    options.key_file = server_certs_.key_file;
    options.client_ca_file = client_ca;
    options.tls_max_version = max_version;
    options.record_sni = true;
    return StartServer(options);
  }

  // Settings in `mode` with `tls`, its context built as start-up builds it.
  static config::SMTPProbe WithTls(const std::string& mode, config::TLSSettings tls) {
    config::SMTPProbe settings = Settings(mode);
    if (config::NeedsOwnClientContext(tls)) {
      auto context = NewClientContext(tls);
      EXPECT_TRUE(context.ok()) << context.status().message();
      if (context.ok()) tls.client_context = *context;
    }
    settings.tls_config = std::move(tls);
    return settings;
  }

  CertificateFiles server_certs_;
  CertificateFiles client_certs_;
};

TEST_F(TlsConfigTest, ServerNameFromTheModuleOrTheRequest) {
  const std::string refused = "Hostname parameter refused: the module does not set tls_config.allow_hostname_override";
  for (const auto mode : {SmtpServerProcess::Mode::kImplicitTls, SmtpServerProcess::Mode::kStartTls}) {
    const bool implicit = mode == SmtpServerProcess::Mode::kImplicitTls;
    SCOPED_TRACE(implicit ? "tls" : "starttls");
    SmtpServerProcess& server = StartTlsServer(mode);
    const std::string failed = implicit ? "TLS connection failed: " : "STARTTLS failed: ";
    const std::string unverified = failed + "tls: failed to verify certificate: ";
    config::TLSSettings tls;
    tls.ca_file = server_certs_.ca_file;

    struct Case {
      bool allow_override;       // tls_config.allow_hostname_override
      std::string module_name;   // tls_config.server_name
      std::string request_name;  // the request's hostname parameter
      std::string outcome;       // the start of the failure line; empty: success
      std::optional<std::string> sni;  // the name the server saw ("" for none); nullopt: no connection
    } cases[] = {
        // By default the certificate is checked against the target's host,
        // an address it does not name; no SNI goes with an address.
        {false, "", "", unverified, ""},
        {false, "mx.example.test", "", "", "mx.example.test"},
        // A final dot goes neither into SNI nor into the check.
        {false, "mx.example.test.", "", "", "mx.example.test"},
        {false, "other.example.test", "", unverified, "other.example.test"},
        // The request names the server only where the module allows it ...
        {false, "", "mx.example.test", refused, std::nullopt},
        {false, "other.example.test", "mx.example.test", refused, std::nullopt},
        {true, "", "mx.example.test", "", "mx.example.test"},
        {true, "", "other.example.test", unverified, "other.example.test"},
        // ... and never over the module's own name.
        {true, "other.example.test", "mx.example.test", unverified, "other.example.test"},
        {true, "mx.example.test", "other.example.test", "", "mx.example.test"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE("override " + std::to_string(c.allow_override) + ", module " + c.module_name + ", request " +
                   c.request_name);
      tls.server_name = c.module_name;
      tls.allow_hostname_override = c.allow_override;
      const std::size_t seen = server.Events("sni").size();
      const std::string outcome = Outcome(server.Target(), WithTls(implicit ? "tls" : "starttls", tls), c.request_name);
      EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
      if (c.outcome.empty()) {
        EXPECT_EQ(outcome, "");
      }
      const auto sni = server.Events("sni");
      if (!c.sni) {
        EXPECT_EQ(sni.size(), seen);
        continue;
      }
      ASSERT_EQ(sni.size(), seen + 1);
      EXPECT_EQ(sni.back().at("name"), *c.sni);
    }
  }
}

TEST_F(TlsConfigTest, TheModulesCaFileIsItsWholeTrust) {
  SmtpServerProcess& server = StartTlsServer(SmtpServerProcess::Mode::kImplicitTls);
  config::TLSSettings tls;
  tls.server_name = "mx.example.test";
  // Without a CA file: the system's store, which does not know the test CA.
  EXPECT_EQ(Outcome(server.Target(), WithTls("tls", tls)).rfind("TLS connection failed: tls: failed to verify", 0), 0u);
  // Another CA's file does not stand in for it.
  tls.ca_file = client_certs_.ca_file;
  EXPECT_EQ(Outcome(server.Target(), WithTls("tls", tls)).rfind("TLS connection failed: tls: failed to verify", 0), 0u);
  tls.ca_file = server_certs_.ca_file;
  EXPECT_EQ(Outcome(server.Target(), WithTls("tls", tls)), "");
  EXPECT_EQ(Value("probe_success"), 1);
  EXPECT_EQ(Members("probe_tls_info"), (std::map<std::string, double>{{server_certs_.fingerprint_sha256, 1}}));
}

TEST_F(TlsConfigTest, ClientCertificateForAServerThatRequiresOne) {
  SmtpServerProcess& server = StartTlsServer(SmtpServerProcess::Mode::kImplicitTls, client_certs_.ca_file);
  config::TLSSettings tls;
  tls.server_name = "mx.example.test";
  tls.ca_file = server_certs_.ca_file;
  // Without one, the server ends the session (under TLS 1.3 after the
  // client's side of the handshake is done, so at the greeting).
  EXPECT_NE(Outcome(server.Target(), WithTls("tls", tls)), "");
  EXPECT_TRUE(server.Events("ehlo").empty());

  tls.cert_file = client_certs_.cert_file;
  tls.key_file = client_certs_.key_file;
  EXPECT_EQ(Outcome(server.Target(), WithTls("tls", tls)), "");
  EXPECT_EQ(server.Events("data").size(), 1u);
}

TEST_F(TlsConfigTest, VersionLimits) {
  SmtpServerProcess& tls12_only = StartTlsServer(SmtpServerProcess::Mode::kImplicitTls, "", "TLSv1_2");
  SmtpServerProcess& any = StartTlsServer(SmtpServerProcess::Mode::kImplicitTls);
  config::TLSSettings tls;
  tls.server_name = "mx.example.test";
  tls.ca_file = server_certs_.ca_file;

  EXPECT_EQ(Outcome(tls12_only.Target(), WithTls("tls", tls)), "");
  EXPECT_EQ(Members("probe_tls_version_info"), (std::map<std::string, double>{{"771", 1}}));

  tls.min_version = 0x0304;
  const std::string refused = Outcome(tls12_only.Target(), WithTls("tls", tls));
  EXPECT_EQ(refused.rfind("TLS connection failed: ", 0), 0u) << refused;

  EXPECT_EQ(Outcome(any.Target(), WithTls("tls", tls)), "");
  EXPECT_EQ(Members("probe_tls_version_info"), (std::map<std::string, double>{{"772", 1}}));

  tls.min_version = 0;
  tls.max_version = 0x0303;
  EXPECT_EQ(Outcome(any.Target(), WithTls("tls", tls)), "");
  EXPECT_EQ(Members("probe_tls_version_info"), (std::map<std::string, double>{{"771", 1}}));
}

}  // namespace
}  // namespace mailgauge::probe
