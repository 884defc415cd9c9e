// The keys of `prober: domain` modules: their defaults, their values, and
// each bad value's error naming its line.
#include "config/domain_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace mailgauge::config {
namespace {

using ::testing::HasSubstr;

TEST(DomainSettingsTest, ReadsTheKeysOfADomainModule) {
  Config config;
  const Status status = ParseConfig(R"(
modules:
  plain:
    prober: smtp
  defaults:
    prober: domain
  inbound:
    prober: domain
    smtp:
      port: 2525
      ehlo: probe.example.net
    domain:
      max_hosts: 2
      require: any
      expect_null_mx: true
    dns:
      resolver: "[::1]:5353"
      dnssec_trusted: true
)",
                                    config);
  // A fatal check, because the lines below dereference `domain` and call at(), which need a fully
  // parsed config.
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(config.modules.at("plain").domain.has_value());

  // This module has no smtp:, domain: or dns: section, so `prober: domain` alone must fill the
  // optional, and with these defaults.
  const DomainSettings& defaults = *config.modules.at("defaults").domain;
  EXPECT_EQ(defaults.smtp_port, 25);
  EXPECT_EQ(defaults.max_hosts, 5);
  EXPECT_EQ(defaults.require, RequireHosts::kAll);
  EXPECT_FALSE(defaults.expect_null_mx);
  EXPECT_EQ(defaults.resolver, "");
  EXPECT_FALSE(defaults.dnssec_trusted);
  EXPECT_EQ(defaults.tls_context, nullptr);  // made by the second step

  // One smtp: section feeds two places: `port` goes to the domain settings' smtp_port, while
  // `ehlo` stays in the module's own smtp settings.
  const Module& inbound = config.modules.at("inbound");
  EXPECT_EQ(inbound.smtp.ehlo, "probe.example.net");  // the SMTP keys keep their meaning
  const DomainSettings& set = *inbound.domain;
  EXPECT_EQ(set.smtp_port, 2525);
  EXPECT_EQ(set.max_hosts, 2);
  EXPECT_EQ(set.require, RequireHosts::kAny);
  EXPECT_TRUE(set.expect_null_mx);
  EXPECT_EQ(set.resolver, "[::1]:5353");
  EXPECT_TRUE(set.dnssec_trusted);
}

TEST(DomainSettingsTest, BadValuesNameTheirLine) {
  struct Case {
    std::string body;  // the module's keys after "prober: domain", from line 4
    std::string error;
  };
  // Ports 0 and 70000 sit on either side of the allowed range. The expect_null_mx row ends after
  // the key, so it pins the place of the error and not its wording.
  const std::vector<Case> cases = {
      {"    smtp:\n      port: 0\n", "line 5: modules.m.smtp.port: must be 1 to 65535"},
      {"    smtp:\n      port: 70000\n", "line 5: modules.m.smtp.port: must be 1 to 65535"},
      {"    smtp:\n      tls: tls\n", "line 5: modules.m.smtp.tls: a domain probe always uses starttls"},
      {"    smtp:\n      quit_after: ehlo\n", "line 5: modules.m.smtp.quit_after: a domain probe goes on to STARTTLS"},
      {"    domain:\n      max_hosts: 0\n", "line 5: modules.m.domain.max_hosts: must be 1 to 20"},
      {"    domain:\n      require: most\n", "line 5: modules.m.domain.require: unknown value \"most\": all or any"},
      {"    domain:\n      expect_null_mx: maybe\n", "line 5: modules.m.domain.expect_null_mx: "},
      {"    dns:\n      resolver: ns.example.net:53\n",
       "line 5: modules.m.dns.resolver: \"ns.example.net:53\": want an IP address and a port"},
      {"    dns:\n      resolver: 127.0.0.1\n",
       "line 5: modules.m.dns.resolver: \"127.0.0.1\": missing port in address"},
  };
  for (const Case& c : cases) {
    Config config;
    const Status status = ParseConfig("modules:\n  m:\n    prober: domain\n" + c.body, config);
    EXPECT_FALSE(status.ok()) << c.body;
    EXPECT_THAT(status.message(), HasSubstr(c.error)) << c.body;
  }
}

TEST(DomainSettingsTest, OtherModulesRefuseTheDomainKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"    domain:\n      max_hosts: 2\n", "line 4: modules.m.domain: "},
      {"    dns: {}\n", "line 4: modules.m.dns: "},
      {"    smtp:\n      port: 25\n", "line 5: modules.m.smtp.port: "},
  };
  for (const auto& [body, where] : cases) {
    Config config;
    const Status status = ParseConfig("modules:\n  m:\n    prober: smtp\n" + body, config);
    EXPECT_FALSE(status.ok()) << body;
    // Each row gives only the place; the reason is the same sentence for all three and is joined
    // on here.
    EXPECT_THAT(status.message(), HasSubstr(where + "only a module with prober: domain reads this")) << body;
  }
}

}  // namespace
}  // namespace mailgauge::config
