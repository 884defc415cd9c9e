// The `imap:` section of `prober: imap` modules: what it reads, and each bad
// setting's error naming its line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace mailgauge::config {
namespace {

using ::testing::HasSubstr;

TEST(ImapModuleSettingsTest, ReadsTheMailboxAndProbeKeys) {
  Config config;
  const Status status = ParseConfig(R"(
modules:
  mailbox:
    prober: imap
    timeout: 5s
    imap:
      tls: starttls
      username: probe
      password: secret
      mailbox: Archive
      tls_config:
        server_name: imap.example.net
        allow_hostname_override: true
      preferred_ip_protocol: ip6
      ip_protocol_fallback: false
      allowed_targets: ["imap.example.net:143"]
      step_metrics: true
  plain:
    prober: smtp
)",
                                    config);
  ASSERT_TRUE(status.ok()) << status.message();
  // Stops the test before the next line dereferences an empty optional.
  ASSERT_TRUE(config.modules.at("mailbox").imap);
  const ImapProbeSettings& probe = *config.modules.at("mailbox").imap;
  // The section is split on reading: login, mailbox and TLS keys land in `mailbox`, while the
  // address family, allowed targets and step metrics sit on the probe settings themselves.
  EXPECT_EQ(probe.mailbox.tls, TlsMode::kStartTls);
  EXPECT_EQ(probe.mailbox.username, "probe");
  EXPECT_EQ(probe.mailbox.password, "secret");
  EXPECT_EQ(probe.mailbox.mailbox, "Archive");
  EXPECT_EQ(probe.mailbox.tls_config.server_name, "imap.example.net");
  EXPECT_TRUE(probe.mailbox.tls_config.allow_hostname_override);
  EXPECT_EQ(probe.ip_protocol, IpProtocol::kIp6);
  EXPECT_EQ(probe.ip_protocol_fallback, false);
  ASSERT_TRUE(probe.allowed_targets);
  EXPECT_EQ(probe.allowed_targets->size(), 1u);
  EXPECT_TRUE(probe.step_metrics);
  // Other modules are probed as they always were.
  EXPECT_FALSE(config.modules.at("plain").imap);
}

TEST(ImapModuleSettingsTest, BadSettingsNameTheirLine) {
  struct Case {
    std::string module;  // the module's keys, from line 3
    std::string error;
  };
  const std::vector<Case> cases = {
      {"    prober: imap\n", "line 3: modules.m: a module with prober: imap needs an imap: section"},
      {"    prober: imap\n    imap:\n      tls: TLS\n      username: u\n",
       "line 5: modules.m.imap: tls: unknown mode \"TLS\": tls, starttls or none"},
      {"    prober: imap\n    imap:\n      password: p\n", "line 5: modules.m.imap: username: required"},
      {"    prober: imap\n    imap:\n      username: u\n      mailbox: \"a\\nb\"\n",
       "line 6: modules.m.imap: mailbox: only printable ASCII is allowed"},
      {"    prober: imap\n    imap:\n      username: u\n      target: imap.example.net:143\n",
       "line 6: modules.m.imap.target: the probe request names the target"},
      {"    prober: imap\n    imap:\n      username: u\n      junk_mailbox: Junk\n",
       "line 6: modules.m.imap.junk_mailbox: only a round-trip route reads this"},
      {"    prober: imap\n    imap:\n      username: u\n    smtp:\n      tls: tls\n",
       "line 6: modules.m.smtp: an IMAP module takes its settings under imap:"},
      {"    prober: smtp\n    imap:\n      username: u\n", "line 4: modules.m.imap: only a module with prober: imap"},
  };
  for (const Case& c : cases) {
    Config config;
    const Status status = ParseConfig("modules:\n  m:\n" + c.module, config);
    EXPECT_FALSE(status.ok()) << c.module;
    // Substring matching leaves room for text before and after the expected part.
    EXPECT_THAT(status.message(), HasSubstr(c.error)) << c.module;
  }
}

}  // namespace
}  // namespace mailgauge::config
