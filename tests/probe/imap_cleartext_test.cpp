// The IMAP password goes in clear text only to a peer on this machine.
//
// The test needs a server at an address that is not loopback. This binary
// moves itself into a network namespace of its own before the first test
// (so it runs alone, apart from the other tests) and gives that namespace's
// loopback interface the documentation address 192.0.2.1: connections to it
// stay inside the namespace, but their peer address is not a loopback
// address.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixtures/scripted_imap_server.h"
#include "imap_test_support.h"

namespace mailgauge::probe {
namespace {

using testing::ScriptedImapServer;

// Empty once this process runs in its own namespace with the address.
std::string EnterNetworkNamespace() {
  if (geteuid() != 0) return "needs root to make a network namespace";
  if (unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace here";
  if (std::system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo") != 0) {
    return "cannot add addresses with ip(8)";
  }
  return "";
}

class ImapCleartextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skip_reason_ = new std::string(EnterNetworkNamespace()); }
  void SetUp() override {
    if (!skip_reason_->empty()) GTEST_SKIP() << *skip_reason_;
  }
  static std::string* skip_reason_;
};

std::string* ImapCleartextTest::skip_reason_ = nullptr;

TEST_F(ImapCleartextTest, PasswordGoesInClearTextOnlyToLoopbackPeers) {
  // On every address of the namespace; offers both ways to log in.
  ScriptedImapServer server(
      [](const std::string& line) -> ScriptedImapServer::Answer {
        if (line.empty()) return {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] ready\r\n"};
        return {ScriptedImapServer::Tag(line) + " OK [CAPABILITY IMAP4rev1 IDLE] done\r\n"};
      },
      "0.0.0.0");
  struct Case {
    const char* host;
    ImapFailure expected;
  };
  const Case cases[] = {
      {"192.0.2.1", ImapFailure::kCleartextRefused},
      {"127.0.0.1", ImapFailure::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::size_t lines = server.Lines().size();
    SessionRunner runner;
    const ResolvedAddress address = *ParseIpLiteral(c.host);
    ASSERT_TRUE(runner.Run(runner.session.Connect(std::span(&address, 1), server.port(), {})).ok());
    const ImapStatus login = runner.Run(runner.session.Login("user", "s3cret"));
    EXPECT_EQ(login.failure(), c.expected) << login.message();
    if (c.expected == ImapFailure::kNone) {
      EXPECT_EQ(server.Lines().size(), lines + 1);
      continue;
    }
    EXPECT_EQ(login.message(), "unencrypted connection");
    // Nothing reached the server, and the session may still say goodbye.
    EXPECT_EQ(server.Lines().size(), lines);
    EXPECT_TRUE(runner.Run(runner.session.Logout()).ok());
    EXPECT_EQ(server.Lines().size(), lines + 1);
  }
}

}  // namespace
}  // namespace mailgauge::probe
