// What a probe reports to an observer of its own: the steps in order, the
// lines and replies of the dialogue, the TLS handshake, the failed step with
// its error kind, and one outcome at the end.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/certs.h"
#include "fixtures/scripted_smtp_server.h"
#include "probe_test_support.h"

namespace mailgauge::probe {
namespace {

using testing::ScriptedSmtpServer;
using Kind = Status::Kind;

// Keeps a copy of everything it is told.
class Recorder final : public ProbeObserver {
 public:
  // The strings are owned copies, so the assertions can read them after the probe has returned,
  // whatever the event's own text referred to.
  struct Reply {
    int code;
    std::string enhanced;
    std::string text;
  };
  // The two steps differ when an error is worded as another step's failure. An EHLO refused after
  // STARTTLS has step kEhlo but reported_as kMail, and its line starts with "MAIL FROM failed".
  // The code is the SMTP reply code of a rejection; the timeout, protocol, argument and I/O cases
  // below expect 0.
  struct Failure {
    Step step;
    Step reported_as;
    Kind kind;
    int code;
  };

  void OnStepStarted(const StepStarted& e) override { steps.push_back(e.step); }
  // A secret line goes into both lists, so the indexes into lines still count the whole dialogue
  // and secret_lines shows which entries were flagged.
  void OnLineSent(const LineSent& e) override {
    lines.emplace_back(e.line);
    if (e.secret) secret_lines.emplace_back(e.line);
  }
  void OnReplyReceived(const ReplyReceived& e) override {
    replies.push_back({e.reply.code, std::string(e.EnhancedCode()), e.reply.text});
  }
  // Adds up the addresses of every lookup, so a total of 1 means one lookup that gave one address.
  void OnResolved(const Resolved& e) override { resolved += static_cast<int>(e.addresses.size()); }
  void OnTlsEstablished(const TlsEstablished& e) override { tls_steps.push_back(e.step); }
  void OnStepFailed(const StepFailed& e) override {
    failures.push_back({e.step, e.reported_as, e.error.kind(), e.error.code()});
  }
  // A counter rather than a flag: a second outcome for the same probe would show as 2.
  void OnFinished(const Finished& e) override {
    ++finished;
    success = e.success;
    duration = e.duration;
  }

  std::vector<Step> steps;
  std::vector<std::string> lines;
  std::vector<std::string> secret_lines;
  std::vector<Reply> replies;
  int resolved = 0;
  std::vector<Step> tls_steps;
  std::vector<Failure> failures;
  int finished = 0;
  bool success = false;
  Clock::duration duration{};
};

class ProbeEventsTest : public ProbeTestBase {
 protected:
  // Runs one probe on io_ until it has a result, with recorder_ as its only observer in the list.
  // The timeout is relative and becomes an absolute deadline here, so it covers the probe as a
  // whole and not each step. The recorder only appends, so a test that probes more than once must
  // reset it in between.
  bool ProbeObserved(const std::string& target, const config::SMTPProbe& settings, Clock::duration timeout = 10s) {
    ProbeObserver* const observers[] = {&recorder_};
    return testing::RunAwaitable(
        io_, prober_.SmtpProbeInternal(Clock::now() + timeout, target, settings, FreshBuiltIn(), "", observers));
  }

  // The EHLO reply serves the EHLO before and after the upgrade unless a test adds an "EHLO#2"
  // entry. It offers no AUTH, yet the successful probe below is still expected to send AUTH PLAIN.
  ScriptedSmtpServer::Options StartTlsServer() {
    ScriptedSmtpServer::Options options;
    options.replies["EHLO"] = "250-scripted.test\r\n250-STARTTLS\r\n250 8BITMIME\r\n";
    options.cert_file = SelfSigned().cert_file;
    options.key_file = SelfSigned().key_file;
    return options;
  }

  Recorder recorder_;
};

// The dialogue has nine sent lines: EHLO, STARTTLS, EHLO, AUTH, MAIL, RCPT, DATA, the message and
// QUIT. With the greeting in front, that makes ten replies, so the reply to lines[n] is replies[n
// + 1]. Target, resolve, connect and greeting are steps without a line of their own, which gives
// thirteen steps.
TEST_F(ProbeEventsTest, ASuccessfulProbeReportsEveryStepLineAndReply) {
  ScriptedSmtpServer server(StartTlsServer());
  config::SMTPProbe settings = Settings("starttls");
  settings.tls_config.insecure_skip_verify = true;
  settings.auth = {"user", "secret"};
  EXPECT_TRUE(ProbeObserved(server.Target(), settings));

  EXPECT_EQ(recorder_.steps, (std::vector<Step>{Step::kTarget, Step::kResolve, Step::kConnect, Step::kGreeting,
                                                Step::kEhlo, Step::kStartTls, Step::kEhlo, Step::kAuth, Step::kMail,
                                                Step::kRcpt, Step::kData, Step::kEndData, Step::kQuit}));
  EXPECT_EQ(recorder_.resolved, 1);
  EXPECT_EQ(recorder_.tls_steps, std::vector<Step>{Step::kStartTls});
  ASSERT_EQ(recorder_.lines.size(), 9u);
  // AUTH PLAIN sends an empty authorization identity, the user and the password, separated by NUL
  // bytes and encoded in base64, so this literal has to change together with settings.auth.
  EXPECT_EQ(recorder_.lines[3], "AUTH PLAIN AHVzZXIAc2VjcmV0");
  EXPECT_EQ(recorder_.secret_lines, std::vector<std::string>{recorder_.lines[3]});
  // The message text comes as one event, its terminator included.
  EXPECT_EQ(recorder_.lines[7],
            "From: probe@example.com\r\nTo: sink@example.net\r\nSubject: SMTP Probe\r\n\r\n"
            "This is a test message from the mailgauge.\r\n.");
  EXPECT_EQ(recorder_.lines[8], "QUIT");

  // The greeting is a reply like any other; enhanced codes are split off.
  ASSERT_EQ(recorder_.replies.size(), 10u);
  EXPECT_EQ(recorder_.replies[0].code, 220);
  EXPECT_EQ(recorder_.replies[0].enhanced, "");
  // Index 8 answers the message text, lines[7]. The text keeps the enhanced code that is also
  // given separately.
  EXPECT_EQ(recorder_.replies[8].code, 250);
  EXPECT_EQ(recorder_.replies[8].enhanced, "2.0.0");
  EXPECT_EQ(recorder_.replies[8].text, "2.0.0 queued");

  EXPECT_TRUE(recorder_.failures.empty());
  // One outcome, the one the gauges show; the duration covers the QUIT.
  EXPECT_EQ(recorder_.finished, 1);
  EXPECT_TRUE(recorder_.success);
  EXPECT_EQ(Value("probe_success"), 1);
  EXPECT_DOUBLE_EQ(Value("probe_duration_seconds"), std::chrono::duration<double>(recorder_.duration).count());
}

// Each case ends at a different point of the probe and must yield exactly one failure and one
// unsuccessful outcome, with the error kind telling a refusal from a timeout, a garbled reply, a
// bad target or a failed connection.
TEST_F(ProbeEventsTest, AFailedStepCarriesItsKindAndTheStepThatReportsIt) {
  struct Case {
    const char* name;
    ScriptedSmtpServer::Options options;
    std::string tls;
    std::string target;  // empty: the server's
    Clock::duration timeout;
    Recorder::Failure failure;
    // When empty, the message is left unchecked and only the recorded failure counts.
    std::string line;
  };
  ScriptedSmtpServer::Options rcpt_refused;
  rcpt_refused.replies["RCPT"] = "550 5.1.1 No such user\r\n";
  ScriptedSmtpServer::Options silent;
  // Without a greeting the probe waits until its deadline, which is why this case has a timeout of
  // 1s instead of 10s.
  silent.greeting.clear();
  ScriptedSmtpServer::Options ehlo_again_refused = StartTlsServer();
  // Overrides the second EHLO only, so the first one still offers STARTTLS and the refusal comes
  // after the handshake.
  ehlo_again_refused.replies["EHLO#2"] = "554 5.7.0 not today\r\n";
  ScriptedSmtpServer::Options garbled;
  garbled.replies["DATA"] = "three fifty four\r\n";

  const std::vector<Case> cases = {
      {"refused recipient", rcpt_refused, "", "", 10s, {Step::kRcpt, Step::kRcpt, Kind::kRejected, 550},
       "RCPT TO failed: SMTP error 550: No such user"},
      {"silent server", silent, "", "", 1s, {Step::kGreeting, Step::kGreeting, Kind::kTimeout, 0}, ""},
      {"repeated EHLO", ehlo_again_refused, "starttls", "", 10s, {Step::kEhlo, Step::kMail, Kind::kRejected, 554},
       "MAIL FROM failed: SMTP error 554: not today"},
      {"malformed reply", garbled, "", "", 10s, {Step::kData, Step::kData, Kind::kProtocol, 0},
       "DATA failed: smtp: malformed reply line \"three fifty four\""},
      {"no port", {}, "", "localhost", 10s, {Step::kTarget, Step::kTarget, Kind::kInvalidArgument, 0},
       "Failed to parse target address: address localhost: missing port in address"},
      {"nobody listening, implicit TLS", {}, "tls", "127.0.0.1:1", 10s,
       {Step::kConnect, Step::kTls, Kind::kIoError, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case recorded; otherwise failures and finished would add up across
    // the table.
    recorder_ = Recorder();
    ScriptedSmtpServer server(c.options);
    config::SMTPProbe settings = Settings(c.tls);
    // The repeated EHLO case needs this to get past the self-signed certificate; the others fail
    // without reaching a certificate check.
    settings.tls_config.insecure_skip_verify = true;
    EXPECT_FALSE(ProbeObserved(c.target.empty() ? server.Target() : c.target, settings, c.timeout));
    // Stops the test on any other count, since the next line reads element 0.
    ASSERT_EQ(recorder_.failures.size(), 1u);
    const Recorder::Failure& f = recorder_.failures[0];
    EXPECT_EQ(f.step, c.failure.step);
    EXPECT_EQ(f.reported_as, c.failure.reported_as);
    EXPECT_EQ(f.kind, c.failure.kind);
    EXPECT_EQ(f.code, c.failure.code);
    if (!c.line.empty()) {
      // Messages pile up over the cases, so the newest one belongs to this probe.
      EXPECT_EQ(Messages().back(), c.line);
    }
    EXPECT_EQ(recorder_.finished, 1);
    EXPECT_FALSE(recorder_.success);
    EXPECT_EQ(Value("probe_success"), 0);
  }
}

}  // namespace
}  // namespace mailgauge::probe
