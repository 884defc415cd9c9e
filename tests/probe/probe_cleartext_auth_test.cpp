// AUTH PLAIN over plain text is refused unless the peer is on this machine.
//
// The tests need a mail server at an address that is not loopback. This
// binary moves itself into a network namespace of its own before the first
// test (so it runs alone, apart from the other probe tests) and gives that
// namespace's loopback interface the documentation addresses 192.0.2.1 and
// 2001:db8::1: connections to them stay inside the namespace, but their peer
// address is not a loopback address.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "probe_test_support.h"
#include "test_login.h"

namespace mailgauge::probe {
namespace {

using testing::SmtpServerProcess;


// Empty once this process runs in its own namespace with the two addresses.
std::string EnterNetworkNamespace() {
  if (geteuid() != 0) return "needs root to make a network namespace";
  if (unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace here";
  const int rc = std::system(
      "ip link set lo up && ip addr add 192.0.2.1/32 dev lo"
      " && ip -6 addr add 2001:db8::1/128 dev lo nodad");
  if (rc != 0) return "cannot add addresses with ip(8)";
  return "";
}

class CleartextAuthTest : public ProbeTestBase {
 protected:
  static void SetUpTestSuite() { skip_reason_ = new std::string(EnterNetworkNamespace()); }

  void SetUp() override {
    if (!skip_reason_->empty()) GTEST_SKIP() << *skip_reason_;
    ProbeTestBase::SetUp();
  }

  void TearDown() override {
    if (skip_reason_->empty()) ProbeTestBase::TearDown();
  }

  // A server with AUTH on every address of one family ("0.0.0.0" or "::").
  SmtpServerProcess& StartAuthServer(const std::string& host,
                                     SmtpServerProcess::Mode mode = SmtpServerProcess::Mode::kPlain) {
    SmtpServerProcess::Options options;
    options.host = host;
    options.mode = mode;
    options.auth_user = kUser;
    options.auth_password = kPassword;
    if (mode != SmtpServerProcess::Mode::kPlain) {
      options.cert_file = SelfSigned().cert_file;
      options.key_file = SelfSigned().key_file;
    }
    return StartServer(options);
  }

  static std::string* skip_reason_;
};

std::string* CleartextAuthTest::skip_reason_ = nullptr;

TEST_F(CleartextAuthTest, PasswordGoesInClearTextOnlyToLoopbackPeers) {
  SmtpServerProcess& v4 = StartAuthServer("0.0.0.0");
  SmtpServerProcess& v6 = StartAuthServer("::");
  struct Case {
    const char* host;
    const char* tls;  // "starttls" against a server that offers no STARTTLS: the stripped upgrade
    SmtpServerProcess* server;
    bool authenticates;
  };
  const Case cases[] = {
      {"192.0.2.1", "", &v4, false},
      {"192.0.2.1", "starttls", &v4, false},
      {"[2001:db8::1]", "", &v6, false},
      {"127.0.0.1", "", &v4, true},
      {"127.0.0.1", "starttls", &v4, true},
      {"[::1]", "", &v6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " tls=" + c.tls);
    SmtpServerProcess& server = *c.server;
    const std::size_t auths = server.Events("auth").size();
    const std::size_t mails = server.Events("mail").size();
    const std::size_t quits = server.Events("quit").size();
    const std::size_t messages = Messages().size();

    config::SMTPProbe settings = Settings(c.tls);
    settings.auth = {kUser, kPassword};
    const bool accepted = Probe(std::string(c.host) + ":" + std::to_string(server.port()), settings).accepted;
    EXPECT_EQ(accepted, c.authenticates);
    // The server records QUIT before the probe's read of its reply returns.
    EXPECT_EQ(server.Events("quit").size(), quits + 1);
    if (c.authenticates) {
      EXPECT_EQ(server.Events("auth").size(), auths + 1);
      EXPECT_EQ(Messages().size(), messages);
    } else {
      // Nothing about the credentials reached the server; the session ended
      // with QUIT as after any failed step.
      EXPECT_EQ(server.Events("auth").size(), auths);
      EXPECT_EQ(server.Events("mail").size(), mails);
      const auto lines = Messages();
      ASSERT_EQ(lines.size(), messages + 1);
      EXPECT_EQ(lines.back(), "Authentication failed: unencrypted connection");
      EXPECT_EQ(Value("probe_success"), 0);
    }
  }
}

TEST_F(CleartextAuthTest, StartTlsUpgradeLetsThePasswordGoToAnyPeer) {
  SmtpServerProcess& server = StartAuthServer("0.0.0.0", SmtpServerProcess::Mode::kStartTls);
  config::SMTPProbe settings = Settings("starttls");
  settings.tls_config.insecure_skip_verify = true;
  settings.auth = {kUser, kPassword};
  EXPECT_TRUE(Probe("192.0.2.1:" + std::to_string(server.port()), settings).accepted);
  EXPECT_EQ(Messages(), std::vector<std::string>{});
  const auto auth = server.Events("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].at("success"), "true");
}

}  // namespace
}  // namespace mailgauge::probe
