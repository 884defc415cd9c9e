// Probes against a scripted server that misbehaves on cue: what the probe
// sends, what it reports, and when it gives up.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures/certs.h"
#include "fixtures/scripted_smtp_server.h"
#include "probe/target.h"
#include "probe_test_support.h"

namespace mailgauge::probe {
namespace {

namespace asio = boost::asio;
using testing::ScriptedSmtpServer;
using Lines = std::vector<std::string>;

// The BODY parameter is expected only where the server's last greeting reply offered 8BITMIME.
// Sessions greeted with HELO, or with an EHLO reply that lacks it, expect the bare MAIL FROM line
// instead.
const std::string kMail = "MAIL FROM:<probe@example.com> BODY=8BITMIME";
const std::string kRcpt = "RCPT TO:<sink@example.net>";

// Builders for the server's options (designated initializers would leave
// fields out, which the warnings flag).
ScriptedSmtpServer::Options Replies(std::map<std::string, std::string> replies) {
  ScriptedSmtpServer::Options options;
  // Keys are the verb that opens a command, values the raw reply with its CRLF. A verb left out
  // still gets a normal answer: a server that scripts only RCPT lets EHLO and MAIL pass. A test
  // therefore lists just the replies it bends.
  options.replies = std::move(replies);
  return options;
}

ScriptedSmtpServer::Options Greeting(std::string greeting) {
  ScriptedSmtpServer::Options options;
  // The greeting is raw text too, so one string can hold a refusal, an unparsable line or two
  // replies at once.
  options.greeting = std::move(greeting);
  return options;
}

class ScriptedTest : public ProbeTestBase {};

TEST_F(ScriptedTest, HappyPathOnTheWire) {
  ScriptedSmtpServer server;
  EXPECT_TRUE(Probe(server.Target(), Settings()).accepted);
  EXPECT_EQ(Messages(), Lines{});
  // Lines() includes the message text and its closing dot. Commands(), which most other tests
  // compare, leaves both out, so there QUIT directly follows DATA.
  EXPECT_EQ(server.Lines(),
            (Lines{"EHLO probe.test", kMail, kRcpt, "DATA", "From: probe@example.com", "To: sink@example.net",
                   "Subject: SMTP Probe", "", "This is a test message from the mailgauge.", ".", "QUIT"}));
}

// Only a reply saying that the command is unknown leads to HELO. A 550 to EHLO, as in the next
// test, ends the probe without a second try.
TEST_F(ScriptedTest, EhloNotImplementedFallsBackToHelo) {
  for (const std::string code : {"500", "502"}) {
    SCOPED_TRACE(code);
    // STARTTLS is listed, but a server greeted with HELO has no extensions.
    ScriptedSmtpServer server(Replies({{"EHLO", code + "-nope\r\n" + code + " STARTTLS\r\n"}}));
    // Mode "starttls" upgrades only when the extension is offered. Without an extension list the
    // probe carries on in plain text and still succeeds, hence the TLS gauge of 0.
    EXPECT_TRUE(Probe(server.Target(), Settings("starttls")).accepted);
    EXPECT_EQ(server.Commands(), (Lines{"EHLO probe.test", "HELO probe.test", "MAIL FROM:<probe@example.com>",
                                        kRcpt, "DATA", "QUIT"}));
    EXPECT_EQ(Value("probe_smtp_tls"), 0);
  }
  // One check after the loop covers both codes, because the log keeps the lines of every probe
  // made in a test.
  EXPECT_EQ(Messages(), Lines{});
}

// A failure up to and including the reply to EHLO or HELO closes the connection at once. The
// expected lists hold no QUIT, and they are empty where the greeting or the configured name
// already stopped the probe.
TEST_F(ScriptedTest, GreetingExchangeFailuresCloseWithoutQuit) {
  struct Case {
    const char* name;
    ScriptedSmtpServer::Options options;
    config::SMTPProbe settings;
    std::string message;
    Lines commands;
  };
  config::SMTPProbe lf = Settings();
  lf.ehlo = "probe\n.test";
  config::SMTPProbe cr = Settings();
  // A lone CR at the very end counts as a line break just like the LF in the middle of the other
  // name.
  cr.ehlo = "probe\r";
  std::vector<Case> cases;
  // The enhanced status code is cut from the reported text: "550 5.7.1 go away" becomes "SMTP
  // error 550: go away".
  cases.push_back({"EHLO rejected, no HELO", Replies({{"EHLO", "550 5.7.1 go away\r\n"}}), Settings(),
                   "Failed to send EHLO: SMTP error 550: go away", {"EHLO probe.test"}});
  // The 502 triggers the fallback, so the error reported is HELO's 501, although the prefix still
  // names EHLO.
  cases.push_back({"HELO rejected", Replies({{"EHLO", "502 no\r\n"}, {"HELO", "501 bad name\r\n"}}), Settings(),
                   "Failed to send EHLO: SMTP error 501: bad name", {"EHLO probe.test", "HELO probe.test"}});
  // The greeting is read as part of the EHLO step, so a bad one is reported under that prefix with
  // no command sent.
  cases.push_back({"greeting not 220", Greeting("554 5.3.2 no service here\r\n"), Settings(),
                   "Failed to send EHLO: SMTP error 554: no service here", {}});
  // The length alone fails this reply, as its code 250 would be accepted. The limit applies to a
  // single line: a reply of many short lines may be far longer in total.
  cases.push_back({"overlong EHLO reply", Replies({{"EHLO", "250 " + std::string(3000, 'x') + "\r\n"}}),
                   Settings(), "Failed to send EHLO: smtp: too long a line in input stream", {"EHLO probe.test"}});
  cases.push_back({"malformed greeting", Greeting("hello there\r\n"), Settings(),
                   "Failed to send EHLO: smtp: malformed reply line \"hello there\"", {}});
  cases.push_back({"ehlo with LF", {}, lf, "Failed to send EHLO: smtp: a line must not contain CR or LF", {}});
  cases.push_back({"ehlo with CR", {}, cr, "Failed to send EHLO: smtp: a line must not contain CR or LF", {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.options);
    EXPECT_FALSE(Probe(server.Target(), c.settings).accepted);
    // Earlier cases have left their lines in the log, so only the last entry belongs to this one.
    // The ASSERT keeps back() off an empty vector.
    const Lines messages = Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), c.message);
    // The command list is final only once the connection has closed. Read earlier, it could lack a
    // QUIT still on its way and the comparison would pass wrongly.
    EXPECT_TRUE(server.WaitForClose(5s));
    EXPECT_EQ(server.Commands(), c.commands);
    EXPECT_EQ(Value("probe_success"), 0);
  }
}

// From MAIL on the session counts as established, so a refused step is followed by QUIT. The
// greeting exchange above differs in just this point.
TEST_F(ScriptedTest, RejectedCommandsAreReportedAndFollowedByQuit) {
  struct Case {
    std::string verb;
    std::string reply;
    std::string message;
    Lines commands;
  };
  // The two-line RCPT reply loses its status code on both lines, and the texts are joined by a
  // line feed: "No such user\nhere". Code 260 begins with a 2 but lies outside the range accepted
  // for a recipient.
  const std::vector<Case> cases = {
      {"MAIL", "451 4.3.0 try later\r\n", "MAIL FROM failed: SMTP error 451: try later", {"EHLO probe.test", kMail}},
      {"RCPT", "550 5.1.1 No such user\r\n", "RCPT TO failed: SMTP error 550: No such user",
       {"EHLO probe.test", kMail, kRcpt}},
      {"RCPT", "550-5.1.1 No such user\r\n550 5.1.1 here\r\n", "RCPT TO failed: SMTP error 550: No such user\nhere",
       {"EHLO probe.test", kMail, kRcpt}},
      {"RCPT", "260 odd\r\n", "RCPT TO failed: SMTP error 260: odd", {"EHLO probe.test", kMail, kRcpt}},
      {"DATA", "554 5.5.1 no valid recipients\r\n", "DATA failed: SMTP error 554: no valid recipients",
       {"EHLO probe.test", kMail, kRcpt, "DATA"}},
      {".", "552 5.3.4 message too big\r\n", "Failed to close data connection: SMTP error 552: message too big",
       {"EHLO probe.test", kMail, kRcpt, "DATA"}},
      // A reply that cannot be parsed leaves the connection usable.
      {"MAIL", "hello there\r\n", "MAIL FROM failed: smtp: malformed reply line \"hello there\"",
       {"EHLO probe.test", kMail}},
      {"RCPT", "250 " + std::string(3000, 'x') + "\r\n", "RCPT TO failed: smtp: too long a line in input stream",
       {"EHLO probe.test", kMail, kRcpt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The key "." scripts the answer to the dot that ends the message. That case therefore fails
    // after DATA, although DATA is the last command in its list.
    ScriptedSmtpServer server(Replies({{c.verb, c.reply}}));
    EXPECT_FALSE(Probe(server.Target(), Settings()).accepted);
    ASSERT_FALSE(Messages().empty());
    EXPECT_EQ(Messages().back(), c.message);
    EXPECT_TRUE(server.WaitForClose(5s));
    Lines want = c.commands;
    want.push_back("QUIT");
    EXPECT_EQ(server.Commands(), want);
    // The gauge waits for the server's final acceptance: even the case refused after the whole
    // message was transmitted reports 0.
    EXPECT_EQ(Value("probe_message_sent"), 0);
  }
}

TEST_F(ScriptedTest, BytesAfterAReplyInTheSameReadAreTheNextReply) {
  // A server that sends ahead: its greeting carries a reply to EHLO as well.
  // That reply answers EHLO, so every later reply answers the command
  // before its own, and DATA meets RCPT's 250 instead of a 354.
  ScriptedSmtpServer server(Greeting("220 scripted.test ESMTP\r\n250 early\r\n"));
  // Traced through: "250 early" answers EHLO, the reply to EHLO answers MAIL, the reply to MAIL
  // answers RCPT, and the 250 for RCPT is what DATA gets.
  EXPECT_FALSE(Probe(server.Target(), Settings()).accepted);
  ASSERT_FALSE(Messages().empty());
  // rfind starting at 0 can match only at the front, which makes this a prefix test. The reply's
  // text, which is the server's default wording, stays open.
  EXPECT_EQ(Messages().back().rfind("DATA failed: SMTP error 250", 0), 0u) << Messages().back();
  // The early reply offers no 8BITMIME; the QUIT after DATA reaches a
  // server that reads the message by then.
  EXPECT_EQ(server.Commands(),
            (Lines{"EHLO probe.test", "MAIL FROM:<probe@example.com>", kRcpt, "DATA"}));
}

TEST_F(ScriptedTest, ServerBytesReachTheFailureLineEscaped) {
  // Only the line feed that joins the reply's lines stays: no escape
  // sequence, bare CR or broken UTF-8 reaches a terminal; valid UTF-8 does.
  ScriptedSmtpServer server(
      Replies({{"RCPT", "550-5.1.1 \x1b[31mred\x1b]0;title\x07\r\n550 5.1.1 back\rforged \xe4\xb8\xad \xff\xc2\x9b\r\n"}}));
  EXPECT_FALSE(Probe(server.Target(), Settings()).accepted);
  EXPECT_EQ(Messages(), Lines{"RCPT TO failed: SMTP error 550: \\x1b[31mred\\x1b]0;title\\x07\n"
                              "back\\x0dforged \xe4\xb8\xad \\xff\\u009b"});
  // The file itself is read as well, so that the check on control bytes does not depend on how
  // Messages() takes the log apart.
  std::ifstream in(log_file_);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw.find_first_of("\x1b\r\x07"), std::string::npos) << raw;
}

TEST_F(ScriptedTest, RecipientCodesFrom250To259AreAccepted) {
  ScriptedSmtpServer server(Replies({{"RCPT", "251 2.1.5 will forward\r\n"}}));
  // Together with the refused 260 above, this shows that the check is on a range and not on the
  // exact code 250.
  EXPECT_TRUE(Probe(server.Target(), Settings()).accepted);
  EXPECT_EQ(Messages(), Lines{});
}

// The PLAIN command already carries the credentials, so the client has no answer left for a 334.
// It cancels with "*" and then ends the session with QUIT.
TEST_F(ScriptedTest, AbandonedAuthenticationSendsStar) {
  struct Case {
    std::string reply;
    std::string message;
  };
  // The position in the third message counts from 0: in "not base64!" the blank after "not" is
  // byte 3, the first one outside the base64 alphabet.
  const std::vector<Case> cases = {
      {"334 \r\n", "Authentication failed: sasl: unexpected server challenge"},
      {"334 UGFzc3dvcmQ6\r\n", "Authentication failed: sasl: unexpected server challenge"},
      {"334 not base64!\r\n", "Authentication failed: illegal base64 data at input byte 3"},
      {"535 5.7.8 Authentication credentials invalid\r\n",
       "Authentication failed: SMTP error 535: Authentication credentials invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ScriptedSmtpServer server(Replies({{"AUTH", c.reply}}));
    config::SMTPProbe settings = Settings();
    settings.auth = {"user", "secret"};
    EXPECT_FALSE(Probe(server.Target(), settings).accepted);
    ASSERT_FALSE(Messages().empty());
    EXPECT_EQ(Messages().back(), c.message);
    EXPECT_TRUE(server.WaitForClose(5s));
    // All cases share this list, so "*" follows the final 535 as well as the open challenges.
    EXPECT_EQ(server.Commands(), (Lines{"EHLO probe.test", "AUTH PLAIN AHVzZXIAc2VjcmV0", "*", "QUIT"}));
  }
}

TEST_F(ScriptedTest, NoUserNameMeansNoAuth) {
  ScriptedSmtpServer server;
  config::SMTPProbe settings = Settings();
  // The password is set without a user name to show that the name alone decides whether the
  // authentication step runs.
  settings.auth.password = "unused";
  EXPECT_TRUE(Probe(server.Target(), settings).accepted);
  // Index 1 is the command right after EHLO, where AUTH would stand. at() throws if the list is
  // shorter, where [] would read past its end.
  EXPECT_EQ(server.Commands().at(1), kMail);
}

TEST_F(ScriptedTest, NamesAndAddressesGoOutAsConfigured) {
  // An empty ehlo still gets its blank; empty addresses give empty brackets.
  ScriptedSmtpServer server(Replies({{"EHLO", "250 plain\r\n"}, {"RCPT", "501 5.1.3 empty recipient\r\n"}}));
  config::SMTPProbe settings = Settings();
  settings.ehlo = "";
  settings.mail_from = "";
  settings.mail_to = "";
  // The probe does not judge empty values itself. The failure comes from the scripted 501, after
  // all three lines have gone out.
  EXPECT_FALSE(Probe(server.Target(), settings).accepted);
  EXPECT_EQ(Messages(), Lines{"RCPT TO failed: SMTP error 501: empty recipient"});
  EXPECT_TRUE(server.WaitForClose(5s));
  EXPECT_EQ(server.Commands(), (Lines{"EHLO ", "MAIL FROM:<>", "RCPT TO:<>", "QUIT"}));
}

TEST_F(ScriptedTest, AddressesWithLineBreaksAreNeverSent) {
  ScriptedSmtpServer server;
  config::SMTPProbe settings = Settings();
  // Written out unchecked, this one value would become two commands: a MAIL and a RCPT for an
  // address that is not configured.
  settings.mail_from = "probe@example.com\r\nRCPT TO:<victim@example.org>";
  EXPECT_FALSE(Probe(server.Target(), settings).accepted);
  EXPECT_EQ(Messages(), Lines{"MAIL FROM failed: smtp: a line must not contain CR or LF"});
  EXPECT_TRUE(server.WaitForClose(5s));
  // The step fails before any part of its line is written, which leaves the session in order for a
  // QUIT.
  EXPECT_EQ(server.Commands(), (Lines{"EHLO probe.test", "QUIT"}));
}

TEST_F(ScriptedTest, OnlyExactlyLowerCaseModesUseTls) {
  // STARTTLS is on offer here, so its absence from the commands can only come from the mode.
  const std::string offering = "250-scripted.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n";
  for (const std::string mode : {"TLS", "StartTLS", "STARTTLS", "none", ""}) {
    SCOPED_TRACE(mode);
    ScriptedSmtpServer server(Replies({{"EHLO", offering}}));
    EXPECT_TRUE(Probe(server.Target(), Settings(mode)).accepted);
    EXPECT_EQ(server.Commands().front(), "EHLO probe.test");  // plain text from the start
    // The five are EHLO, MAIL, RCPT, DATA and QUIT.
    EXPECT_EQ(server.Commands().size(), 5u);                   // no STARTTLS
    EXPECT_EQ(Value("probe_smtp_tls"), 0);
  }
}

TEST_F(ScriptedTest, StartTlsRefusedIsReportedAndQuitFollows) {
  ScriptedSmtpServer server(Replies({{"EHLO", "250-x\r\n250 STARTTLS\r\n"}, {"STARTTLS", "454 4.7.0 TLS not available\r\n"}}));
  // Skipping TLS is accepted only when the server does not offer it. Once offered, a refusal fails
  // the probe, and no mail command goes out in plain text.
  EXPECT_FALSE(Probe(server.Target(), Settings("starttls")).accepted);
  EXPECT_EQ(Messages(), Lines{"STARTTLS failed: SMTP error 454: TLS not available"});
  EXPECT_TRUE(server.WaitForClose(5s));
  EXPECT_EQ(server.Commands(), (Lines{"EHLO probe.test", "STARTTLS", "QUIT"}));
  EXPECT_EQ(Value("probe_smtp_tls"), 0);
}

// Fixture for sessions that offer the upgrade to TLS, with a self-signed certificate on the
// server's side and settings that accept it.
class ScriptedTlsTest : public ScriptedTest {
 protected:
  // The EHLO reply must list STARTTLS, or the probe would skip the upgrade. The same text also
  // answers the EHLO inside TLS unless a test sets "EHLO#2", so MAIL carries its BODY parameter
  // there.
  ScriptedSmtpServer::Options TlsOptions() {
    ScriptedSmtpServer::Options options =
        Replies({{"EHLO", "250-scripted.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n"}});
    options.cert_file = SelfSigned().cert_file;
    options.key_file = SelfSigned().key_file;
    return options;
  }
  config::SMTPProbe Insecure() const {
    config::SMTPProbe settings = Settings("starttls");
    // Nobody vouches for a self-signed certificate, so with verification on the handshake would
    // fail before the behaviour under test.
    settings.tls_config.insecure_skip_verify = true;
    return settings;
  }
};

TEST_F(ScriptedTlsTest, PlainBytesAfterTheStartTlsReplyNeverReachTheTlsSession) {
  ScriptedSmtpServer::Options options = TlsOptions();
  // These plain bytes follow the reply to STARTTLS. If the probe kept them in its buffer, they
  // would pass for the answer to the second EHLO and shift the later replies by one.
  options.after_starttls = "250 injected before the handshake\r\n";
  ScriptedSmtpServer server(options);
  EXPECT_TRUE(Probe(server.Target(), Insecure()).accepted);
  EXPECT_EQ(Messages(), Lines{});
  // EHLO is sent again after the handshake, since what the server offered in plain text no longer
  // counts.
  EXPECT_EQ(server.Commands(), (Lines{"EHLO probe.test", "STARTTLS", "EHLO probe.test", kMail, kRcpt, "DATA", "QUIT"}));
  EXPECT_EQ(Value("probe_smtp_tls"), 1);
  EXPECT_EQ(Members("probe_tls_info"), (std::map<std::string, double>{{SelfSigned().fingerprint_sha256, 1}}));
}

TEST_F(ScriptedTlsTest, RecordsLargerThanOneReadPassInPieces) {
  std::string ehlo = "250-scripted.test\r\n250-STARTTLS\r\n";
  // A line takes 76 bytes plus the digits of i, so the 150 lines come to 11,740 bytes. Each one
  // stays far below the limit on a single line.
  for (int i = 0; i < 150; ++i) ehlo += "250-X-FILLER-" + std::to_string(i) + " " + std::string(60, 'f') + "\r\n";
  ehlo += "250 8BITMIME\r\n";
  ScriptedSmtpServer::Options options = TlsOptions();
  options.replies["EHLO"] = ehlo;  // about 11 KB, after the upgrade too
  ScriptedSmtpServer server(options);
  config::SMTPProbe settings = Insecure();
  // The sender makes the outgoing MAIL line longer than the 16,384 bytes a TLS record can hold, so
  // writing has to span records too.
  settings.mail_from = std::string(20000, 'a') + "@example.com";
  EXPECT_TRUE(Probe(server.Target(), settings).accepted);
  EXPECT_EQ(Messages(), Lines{});
  const Lines lines = server.Lines();
  ASSERT_GE(lines.size(), 5u);
  // Index 3 comes after EHLO, STARTTLS and the second EHLO.
  EXPECT_EQ(lines[3], "MAIL FROM:<" + settings.mail_from + "> BODY=8BITMIME");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "From: " + settings.mail_from), lines.end());
}

TEST_F(ScriptedTlsTest, FailedEhloAfterStartTlsIsReportedByTheNextStep) {
  for (const bool with_auth : {true, false}) {
    SCOPED_TRACE(with_auth);
    ScriptedSmtpServer::Options options = TlsOptions();
    // "EHLO#2" scripts only the second EHLO, the one inside TLS. The first still gets the offer
    // from TlsOptions().
    options.replies["EHLO#2"] = "550 5.7.0 not today\r\n";
    ScriptedSmtpServer server(options);
    config::SMTPProbe settings = Insecure();
    if (with_auth) settings.auth = {"user", "secret"};
    EXPECT_FALSE(Probe(server.Target(), settings).accepted);
    // The error of the repeated EHLO has no prefix of its own. It surfaces under the step that
    // needs the greeting next: authentication with a user name, MAIL without one.
    EXPECT_EQ(Messages().back(), std::string(with_auth ? "Authentication failed" : "MAIL FROM failed") +
                                     ": SMTP error 550: not today");
    EXPECT_TRUE(server.WaitForClose(5s));
    // No QUIT after a failed greeting exchange.
    EXPECT_EQ(server.Commands(), (Lines{"EHLO probe.test", "STARTTLS", "EHLO probe.test"}));
    // The TLS facts were read before the repeated EHLO.
    EXPECT_EQ(Value("probe_smtp_tls"), 1);
    EXPECT_EQ(Members("probe_tls_version_info").size(), 1u);
  }
}

TEST_F(ScriptedTlsTest, ASenderWithALineBreakFailsBeforeTheRepeatedEhlo) {
  // A second EHLO that would fail shows which check came first.
  ScriptedSmtpServer::Options options = TlsOptions();
  options.replies["EHLO#2"] = "550 5.7.0 no\r\n";
  ScriptedSmtpServer server(options);
  config::SMTPProbe settings = Insecure();
  settings.mail_from = "probe@example.com\r\nRCPT TO:<victim@example.org>";
  EXPECT_FALSE(Probe(server.Target(), settings).accepted);
  EXPECT_EQ(Messages(), Lines{"MAIL FROM failed: smtp: a line must not contain CR or LF"});
  EXPECT_TRUE(server.WaitForClose(5s));
  // There is no second EHLO, and the message names the sender instead of the scripted 550, so the
  // address was checked between the handshake and the greeting.
  EXPECT_EQ(server.Commands(), (Lines{"EHLO probe.test", "STARTTLS", "QUIT"}));
}

TEST_F(ScriptedTlsTest, HandshakeFailureAfterStartTls) {
  ScriptedSmtpServer::Options options = TlsOptions();
  options.cert_file.clear();  // says 220, then keeps talking plain text
  ScriptedSmtpServer server(options);
  // The shorter limit bounds the wait in case the handshake hangs instead of failing.
  EXPECT_FALSE(Probe(server.Target(), Insecure(), 3s).accepted);
  const Lines messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("STARTTLS failed: ", 0), 0u) << messages[0];
  EXPECT_TRUE(server.WaitForClose(5s));
  // The server read the client's handshake as commands; no QUIT follows it.
  const Lines commands = server.Commands();
  ASSERT_GE(commands.size(), 2u);
  // The handshake bytes do not split into predictable commands, so only the first two entries are
  // compared, and QUIT is looked for separately.
  EXPECT_EQ(Lines(commands.begin(), commands.begin() + 2), (Lines{"EHLO probe.test", "STARTTLS"}));
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "QUIT"), 0);
  EXPECT_EQ(Value("probe_smtp_tls"), 0);
}

TEST_F(ScriptedTest, ServerThatNeverGreetsEndsAtTheDeadline) {
  ScriptedSmtpServer server(Greeting(""));
  const ProbeOutcome outcome = Probe(server.Target(), Settings(), 2s);
  EXPECT_FALSE(outcome.accepted);
  // The lower bound allows 100 ms of slack below the 2 s limit; the upper one leaves room for a
  // slow machine.
  EXPECT_GE(outcome.elapsed, 1900ms);
  EXPECT_LT(outcome.elapsed, 4s);
  const Lines messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  // Port numbers change from run to run, so the message is matched in two parts around them.
  EXPECT_EQ(messages[0].rfind("Failed to send EHLO: read tcp 127.0.0.1:", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find(": i/o timeout"), std::string::npos) << messages[0];
  EXPECT_TRUE(server.WaitForClose(5s));
  EXPECT_EQ(server.Commands(), Lines{});
}

TEST_F(ScriptedTest, TricklingServerCannotStretchTheDeadline) {
  // The greeting is 4 + 200 + 2 = 206 bytes, which take about 10 s at 50 ms each. If every
  // arriving byte renewed the 1.5 s limit, the probe would overrun the 3 s bound below.
  ScriptedSmtpServer::Options options = Greeting("220 " + std::string(200, 's') + "\r\n");
  options.byte_interval = 50ms;
  ScriptedSmtpServer server(options);
  const ProbeOutcome outcome = Probe(server.Target(), Settings(), 1500ms);
  EXPECT_FALSE(outcome.accepted);
  EXPECT_LT(outcome.elapsed, 3s);
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_NE(Messages()[0].find("i/o timeout"), std::string::npos) << Messages()[0];
}

TEST_F(ScriptedTest, CancellationStopsTheStepAndClosesWithoutQuit) {
  using namespace asio::experimental::awaitable_operators;
  ScriptedSmtpServer server(Replies({{"MAIL", ""}}));  // never answers MAIL
  // Stands in for the HTTP layer noticing that its client went away.
  auto client_gone = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io_);
    // Asking with a zero wait and sleeping on the timer keeps the thread of io_ free. A blocking
    // wait here would stall the probe that has to send the MAIL.
    while (!server.WaitForCommand("MAIL", 0ms)) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  const Clock::time_point start = Clock::now();
  testing::RunAwaitable(io_, [&]() -> asio::awaitable<int> {
    // The || operator ends when one side completes and cancels the other, so the probe is stopped
    // while it waits for the reply to MAIL. Its own deadline is 30 s away, so finishing within 5 s
    // can only be due to the cancellation.
    co_await (prober_.SmtpProbeInternal(Clock::now() + 30s, server.Target(), Settings(), FreshBuiltIn()) || client_gone());
    co_return 0;
  }());
  EXPECT_LT(Clock::now() - start, 5s);
  const Lines messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("MAIL FROM failed: read tcp 127.0.0.1:", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find(": operation canceled"), std::string::npos) << messages[0];
  EXPECT_EQ(Value("probe_success"), 0);
  EXPECT_TRUE(server.WaitForClose(5s));
  // A refused MAIL would be followed by QUIT; a cancelled one is not, as nobody is left to wait
  // for the goodbye.
  EXPECT_EQ(server.Commands(), (Lines{"EHLO probe.test", kMail}));
}

TEST_F(ScriptedTest, TargetsSplitResolveAndHash) {
  ScriptedSmtpServer v4;
  ScriptedSmtpServer::Options on_v6;
  on_v6.host = "::1";
  ScriptedSmtpServer v6(on_v6);
  const auto hash = [](const std::vector<std::uint8_t>& bytes) {
    return static_cast<double>(Fnv1a32(bytes.data(), bytes.size()));
  };
  struct Case {
    std::string target;
    std::string message;  // empty: success
    double protocol;
    double address_hash;
  };
  const std::string port4 = std::to_string(v4.port());
  const std::vector<Case> cases = {
      {"127.0.0.1", "Failed to parse target address: address 127.0.0.1: missing port in address", 0, 0},
      {"", "Failed to parse target address: missing port in address", 0, 0},
      {"h\xe9t\x1b[2J\\", "Failed to parse target address: address h\\xe9t\\x1b[2J\\\\: missing port in address", 0, 0},
      {":" + port4, "DNS lookup failed: lookup : no such host", 0, 0},
      {"127.0.0.1:" + port4, "", 4, hash({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 127, 0, 0, 1})},
      {v6.Target(), "", 6, hash({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      // From the hosts file: c-ares delivers the IPv4 entry as 4 bytes.
      {"localhost:" + port4, "", 4, hash({127, 0, 0, 1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Outcome(c.target, Settings()), c.message);
    if (c.message.empty()) {
      EXPECT_GE(Value("probe_dns_lookup_time_seconds"), 0);
    } else {
      EXPECT_EQ(Value("probe_dns_lookup_time_seconds"), 0);  // not written
    }
    EXPECT_EQ(Value("probe_ip_protocol"), c.protocol);
    EXPECT_EQ(Value("probe_ip_addr_hash"), c.address_hash);
  }
}

// The services database takes the name as a C string; "smtp\0x" is not
// "smtp".
TEST_F(ScriptedTest, APortHoldingANulByteNamesNoService) {
  // The length is given because a plain literal would end at the NUL: 10 characters up to the
  // colon, 4 for smtp, the NUL and the x make 16.
  EXPECT_FALSE(Probe(std::string("127.0.0.1:smtp\0x", 16), Settings()).accepted);
  EXPECT_EQ(Messages(), Lines{"Failed to connect to SMTP server: dial tcp: lookup tcp/smtp\\x00x: unknown port"});
}

// The hostname parameter would choose which certificate is trusted with the
// module's password: without the module's consent it fails the probe before
// any lookup or connection, whatever else the module holds.
TEST_F(ScriptedTest, AHostnameParameterNeedsTheModulesConsent) {
  ScriptedSmtpServer server;
  config::SMTPProbe plain = Settings();
  config::SMTPProbe with_auth = Settings();
  with_auth.auth = {"user", "secret"};
  config::SMTPProbe listed = Settings();
  auto pattern = config::ParseTargetPattern(server.Target());
  ASSERT_TRUE(pattern.ok());
  // The list admits exactly this server, which shows that being an allowed target does not count
  // as consent.
  listed.allowed_targets = std::make_shared<const std::vector<config::TargetPattern>>(1, *pattern);
  for (const config::SMTPProbe* settings : {&plain, &with_auth, &listed}) {
    EXPECT_EQ(Outcome(server.Target(), *settings, "attacker.test"),
              "Hostname parameter refused: the module does not set tls_config.allow_hostname_override");
    EXPECT_EQ(Value("probe_dns_lookup_time_seconds"), 0);
  }
  // Checked before the accepted probe below, which raises the count to 1.
  EXPECT_EQ(server.connections(), 0);

  // Only this flag changes, so the success that follows is due to it alone.
  plain.tls_config.allow_hostname_override = true;
  EXPECT_EQ(Outcome(server.Target(), plain, "mx.example.test"), "");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(ScriptedTest, RefusedConnection) {
  // A port nobody listens on: bound, never listened to.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 from the initialization, which lets the system pick a free one. Keeping
  // the socket bound stops another process from taking that port while the probes run.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  // Reads back the port that bind chose; it is in network byte order, hence ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  EXPECT_FALSE(Probe("127.0.0.1:" + port, Settings()).accepted);
  EXPECT_FALSE(Probe("127.0.0.1:" + port, Settings("tls")).accepted);
  ::close(fd);
  // The same refusal is reported under a different prefix in mode "tls", where connecting and the
  // handshake form one step.
  EXPECT_EQ(Messages(), (Lines{"Failed to connect to SMTP server: dial tcp 127.0.0.1:" + port + ": connection refused",
                               "TLS connection failed: dial tcp 127.0.0.1:" + port + ": connection refused"}));
  // The protocol is known from the address before connecting, so it is reported even though the
  // connection was refused.
  EXPECT_EQ(Value("probe_ip_protocol"), 4);
  EXPECT_EQ(Value("probe_smtp_tls"), 0);
}

}  // namespace
}  // namespace mailgauge::probe
