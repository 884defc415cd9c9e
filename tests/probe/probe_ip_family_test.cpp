// preferred_ip_protocol and ip_protocol_fallback: which family the lookup
// asks for, when it falls back, and that the connection and the address
// gauges follow the address the lookup chose. Names come from a fake DNS
// server; the only mail server listens on 127.0.0.1, so a probe that goes
// to ::1 is refused and its failure line names the address it tried.
#include <gtest/gtest.h>

#include "fixtures/scripted_smtp_server.h"
#include "probe/target.h"
#include "probe_test_support.h"

namespace mailgauge::probe {
namespace {

using testing::FakeDnsServer;
using testing::ScriptedSmtpServer;

double HashOf(std::vector<std::uint8_t> bytes) { return static_cast<double>(Fnv1a32(bytes.data(), bytes.size())); }

class IpFamilyTest : public ProbeTestBase {
 protected:
  void SetUp() override {
    ProbeTestBase::SetUp();
    ASSERT_TRUE(prober_.SetNameServersForTesting(names_.Address()).ok());
  }

  FakeDnsServer names_{{{"dual.test", {{"127.0.0.1"}, {"::1"}}},
                        {"four.test", {{"127.0.0.1"}, {}}},
                        {"six.test", {{}, {"::1"}}}}};
};

TEST_F(IpFamilyTest, LookupConnectionAndGaugesFollowThePreferredFamily) {
  ScriptedSmtpServer server;
  const std::string port = std::to_string(server.port());
  const std::string refused_v6 = "Failed to connect to SMTP server: dial tcp [::1]:" + port + ": connection refused";
  const double hash_v4 = HashOf({127, 0, 0, 1});
  const double hash_v6 = HashOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const double hash_v4_literal = HashOf({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 127, 0, 0, 1});

  struct Case {
    std::string host;
    std::string preferred;
    const char* fallback;  // the key's value; nullptr: not given (falls back)
    std::string message;   // empty: success
    double protocol;
    double hash;
    int questions;  // DNS questions asked; -1: not checked (a name without
                    // the family asked for may be retried with the search
                    // domains of the machine's resolver configuration)
  };
  const std::vector<Case> cases = {
      {"dual.test", "ip4", nullptr, "", 4, hash_v4, 1},
      // The A record would be reachable; the connection takes the AAAA
      // lookup's address only.
      {"dual.test", "ip6", nullptr, refused_v6, 6, hash_v6, 1},
      {"four.test", "ip6", nullptr, "", 4, hash_v4, -1},
      {"four.test", "ip6", "true", "", 4, hash_v4, -1},
      {"four.test", "ip6", "false", "DNS lookup failed: lookup four.test: no such host", 0, 0, -1},
      {"six.test", "ip4", nullptr, refused_v6, 6, hash_v6, -1},
      {"127.0.0.1", "ip6", nullptr, "", 4, hash_v4_literal, 0},
      {"127.0.0.1", "ip6", "false", "DNS lookup failed: lookup 127.0.0.1: no IPv6 address", 0, 0, 0},
      {"127.0.0.1", "ip4", "false", "", 4, hash_v4_literal, 0},
      // Any other word leaves the lookup as without the key: both families
      // (the resolver's order decides the gauges), and the connection
      // resolves the name again and tries each address.
      {"dual.test", "IP6", "false", "", -1, -1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.preferred + " fallback " + (c.fallback ? c.fallback : "(not given)"));
    config::SMTPProbe settings = Settings();
    settings.ip_protocol = config::IpProtocolOf(c.preferred);
    if (c.fallback) settings.ip_protocol_fallback = std::string(c.fallback) == "true";
    const int questions_before = names_.questions();

    EXPECT_EQ(Outcome(c.host + ":" + port, settings), c.message);
    if (c.protocol >= 0) {
      EXPECT_EQ(Value("probe_ip_protocol"), c.protocol);
      EXPECT_EQ(Value("probe_ip_addr_hash"), c.hash);
    }
    if (c.questions >= 0) {
      EXPECT_EQ(names_.questions() - questions_before, c.questions);
    }
  }
}

}  // namespace
}  // namespace mailgauge::probe
