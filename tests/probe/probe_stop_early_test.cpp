// smtp.quit_after, which ends a probe with QUIT once the named step has
// passed, and AUTH LOGIN, against a real server (aiosmtpd) and what it
// recorded; the scripted server where the exact lines of the LOGIN exchange
// matter.
#include <gtest/gtest.h>

#include "fixtures/scripted_smtp_server.h"
#include "probe_test_support.h"
#include "smtp/base64.h"
#include "test_login.h"

namespace mailgauge::probe {
namespace {

using config::AuthMechanism;
using config::QuitAfter;
using testing::ScriptedSmtpServer;
using testing::SmtpServerProcess;
using Lines = std::vector<std::string>;


// Adds to the shared fixture a server that knows a single user, and a view of its recorded events
// that can be compared as a plain list.
class StopEarlyTest : public ProbeTestBase {
 protected:
  // The server accepts only kUser with kPassword, so settings that should pass authentication must
  // carry the same pair. The mechanisms text narrows what it offers, for example to LOGIN alone.
  SmtpServerProcess& StartAuthServer(SmtpServerProcess::Mode mode, const std::string& mechanisms = "") {
    SmtpServerProcess::Options options;
    options.mode = mode;
    options.cert_file = SelfSigned().cert_file;
    options.key_file = SelfSigned().key_file;
    options.auth_user = kUser;
    options.auth_password = kPassword;
    options.auth_mechanisms = mechanisms;
    return StartServer(options);
  }

  // Keeps the order of recording and drops the details, so a session reads as a list such as ehlo,
  // auth, quit.
  static Lines EventNames(const SmtpServerProcess& server) {
    Lines names;
    for (const auto& event : server.Events()) names.push_back(event.at("event"));
    return names;
  }
};

TEST_F(StopEarlyTest, QuitAfterEachStep) {
  struct Case {
    QuitAfter after;
    bool with_user;
    Lines recorded;  // what the server saw, in order
    // This value tells two cases apart that record the same events: stopping after EHLO leaves 0,
    // while stopping after STARTTLS comes after the handshake and gives 1.
    double tls;
  } cases[] = {
      {QuitAfter::kConnect, true, {"quit"}, 0},
      {QuitAfter::kEhlo, true, {"ehlo", "quit"}, 0},
      {QuitAfter::kStartTls, true, {"ehlo", "quit"}, 1},
      {QuitAfter::kAuth, true, {"ehlo", "ehlo", "auth", "quit"}, 1},
      // Without a user name the authentication step does not run: ending
      // after it ends after the greeting that follows STARTTLS.
      {QuitAfter::kAuth, false, {"ehlo", "ehlo", "quit"}, 1},
      {QuitAfter::kMail, true, {"ehlo", "ehlo", "auth", "mail", "quit"}, 1},
      {QuitAfter::kRcpt, true, {"ehlo", "ehlo", "auth", "mail", "rcpt", "quit"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.after));
    SmtpServerProcess& server = StartAuthServer(SmtpServerProcess::Mode::kStartTls);
    config::SMTPProbe settings = Settings("starttls");
    settings.tls_config.insecure_skip_verify = true;
    if (c.with_user) settings.auth = {kUser, kPassword};
    settings.quit_after = c.after;
    EXPECT_TRUE(Probe(server.Target(), settings).accepted);
    EXPECT_EQ(Messages(), Lines{});
    EXPECT_EQ(Value("probe_success"), 1);
    // An early stop is a success, yet none of these cases gets as far as DATA, so no message
    // counts as sent.
    EXPECT_EQ(Value("probe_message_sent"), 0);
    EXPECT_EQ(Value("probe_smtp_tls"), c.tls);
    // The events come from another process and may trail the probe's return. Waiting for the quit,
    // the last one expected, makes the list complete.
    EXPECT_TRUE(server.WaitForEvent("quit", 5s));
    EXPECT_EQ(EventNames(server), c.recorded);
  }
}

TEST_F(StopEarlyTest, AStepThatFailsBeforeTheStopFailsTheProbe) {
  ScriptedSmtpServer::Options options;
  options.replies["RCPT"] = "550 5.1.1 No such user\r\n";
  ScriptedSmtpServer server(options);
  config::SMTPProbe settings = Settings();
  // The stop names the very step that is refused. It takes effect only after that step has passed,
  // so the refusal still decides the result.
  settings.quit_after = QuitAfter::kRcpt;
  EXPECT_FALSE(Probe(server.Target(), settings).accepted);
  EXPECT_EQ(Messages(), Lines{"RCPT TO failed: SMTP error 550: No such user"});
  EXPECT_EQ(Value("probe_success"), 0);
  EXPECT_TRUE(server.WaitForClose(5s));
  EXPECT_EQ(server.Commands(), (Lines{"EHLO probe.test", "MAIL FROM:<probe@example.com> BODY=8BITMIME",
                                      "RCPT TO:<sink@example.net>", "QUIT"}));
}

TEST_F(StopEarlyTest, AuthLoginWithAServerThatOffersOnlyLogin) {
  SmtpServerProcess& server = StartAuthServer(SmtpServerProcess::Mode::kStartTls, "LOGIN");
  config::SMTPProbe settings = Settings("starttls");
  settings.tls_config.insecure_skip_verify = true;
  settings.auth = {kUser, kPassword};

  // PLAIN, which it does not offer, is refused.
  EXPECT_FALSE(Probe(server.Target(), settings).accepted);
  ASSERT_EQ(Messages().size(), 1u);
  // The probe uses the configured mechanism even though the server does not list it, and leaves
  // the refusal to the server.
  EXPECT_EQ(Messages()[0].rfind("Authentication failed: SMTP error 504", 0), 0u) << Messages()[0];

  settings.auth.mechanism = AuthMechanism::kLogin;
  EXPECT_TRUE(Probe(server.Target(), settings).accepted);
  // The one line is left over from the refused PLAIN attempt; the successful probe added none.
  EXPECT_EQ(Messages().size(), 1u);
  const auto auth = server.Events("auth");
  // Two probes have run, but the refused PLAIN attempt left no auth event.
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].at("mechanism"), "LOGIN");
  EXPECT_EQ(auth[0].at("login"), kUser);
  EXPECT_EQ(auth[0].at("success"), "true");
  EXPECT_EQ(server.Events("data").size(), 1u);

  // The mechanism stays at LOGIN from above, so the 535 is about the password and not about the
  // method.
  settings.auth.password = "wrong";
  EXPECT_FALSE(Probe(server.Target(), settings).accepted);
  ASSERT_EQ(Messages().size(), 2u);
  EXPECT_EQ(Messages()[1].rfind("Authentication failed: SMTP error 535", 0), 0u) << Messages()[1];
}

// The lines of the exchange, and what happens when the server strays from it.
TEST_F(StopEarlyTest, AuthLoginExchange) {
  const std::string user = smtp::Base64Encode(kUser);
  const std::string password = smtp::Base64Encode(kPassword);
  // The scripted server looks up its replies by the upper-case form of a line, so base64 text used
  // as a key has to be converted. The expected commands keep the original case, because that is
  // what must go over the wire.
  auto upper = [](std::string text) {
    // toupper is defined only for unsigned char values and EOF, so a negative char has to be
    // converted first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // LOGIN sends the user name and the password as separate lines, each after a 334. Every case
  // breaks off at a different point of that exchange, and "*" is expected only where a 334 is
  // still open at the end.
  struct Case {
    std::map<std::string, std::string> replies;
    std::string failure;  // empty: success
    Lines commands;
  } cases[] = {
      {{{"AUTH", "334 VXNlcm5hbWU6\r\n"}, {upper(user), "334 UGFzc3dvcmQ6\r\n"}, {upper(password), "235 ok\r\n"}},
       "",
       {"EHLO probe.test", "AUTH LOGIN", user, password, "MAIL FROM:<probe@example.com>", "RCPT TO:<sink@example.net>",
        "DATA", "QUIT"}},
      // A final error ends the exchange: nothing to abandon.
      {{{"AUTH", "504 5.5.4 mechanism not available\r\n"}},
       "Authentication failed: SMTP error 504: mechanism not available",
       {"EHLO probe.test", "AUTH LOGIN", "QUIT"}},
      {{{"AUTH", "334 VXNlcm5hbWU6\r\n"}, {upper(user), "334 UGFzc3dvcmQ6\r\n"}, {upper(password), "535 5.7.8 no\r\n"}},
       "Authentication failed: SMTP error 535: no",
       {"EHLO probe.test", "AUTH LOGIN", user, password, "QUIT"}},
      // A server that still waits after the password is asked to give up.
      {{{"AUTH", "334 VXNlcm5hbWU6\r\n"}, {upper(user), "334 UGFzc3dvcmQ6\r\n"}, {upper(password), "334 more?\r\n"},
        {"*", "501 cancelled\r\n"}},
       "Authentication failed: sasl: unexpected server challenge",
       {"EHLO probe.test", "AUTH LOGIN", user, password, "*", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    ScriptedSmtpServer::Options options;
    options.replies = c.replies;
    // The same offer is added to every case. It does not list 8BITMIME, so the successful case
    // expects MAIL without the BODY parameter.
    options.replies["EHLO"] = "250-scripted.test\r\n250 AUTH LOGIN\r\n";
    ScriptedSmtpServer server(options);
    config::SMTPProbe settings = Settings();
    settings.auth = {kUser, kPassword, AuthMechanism::kLogin};
    EXPECT_EQ(Outcome(server.Target(), settings), c.failure);
    // QUIT is the last command in each case, so the list is compared only after the connection has
    // closed.
    EXPECT_TRUE(server.WaitForClose(5s));
    EXPECT_EQ(server.Commands(), c.commands);
  }
}

}  // namespace
}  // namespace mailgauge::probe
