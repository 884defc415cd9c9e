// The IMAP parser and command builders against a real Dovecot, fed by a
// real Exim over LMTP (tests/fixtures/mail_stack_process.h): what the
// round-trip checks will rely on, from sending to seeing the message.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/mail_stack_process.h"
#include "imap/commands.h"
#include "imap/header_field.h"
#include "imap/reader.h"
#include "imap/response.h"

namespace mailgauge::imap {
namespace {

using testing::kProbeHeader;
using testing::MailStackProcess;
using Clock = std::chrono::steady_clock;

// A minimal blocking IMAP client: commands go out through the builders,
// every answer comes back through ResponseReader and ParseResponse.
class ImapSession {
 public:
  // An IMAP server speaks first, so the greeting is read here; left unread, it would turn up among
  // the answers to the first command. Any condition other than OK counts as a failed connection.
  Status Connect(std::uint16_t port) {
    if (!connection_.Open(port)) return Status::Error("cannot connect to IMAP");
    Result<Response> greeting = Next();
    if (!greeting.ok()) return greeting.status();
    if (greeting->condition != Condition::kOk) return Status::Error("no OK greeting");
    return Status::Ok();
  }

  // Sends `command` (each later piece after the server's "+") and returns
  // every response up to and including its tagged completion.
  Result<std::vector<Response>> Run(const Result<Command>& command) {
    // A builder's error is passed on before anything is written, so callers can nest the builder
    // call directly.
    if (!command.ok()) return command.status();
    std::vector<Response> responses;
    for (std::size_t piece = 0; piece < command->pieces.size(); ++piece) {
      if (!connection_.Write(command->pieces[piece])) return Status::Error("IMAP write failed");
      // The last piece is answered by the tagged completion, not by a "+". A login with a literal
      // password thus writes "... {n}", waits for "+", writes the password and leaves the loop
      // here.
      if (piece + 1 == command->pieces.size()) break;
      if (Status s = Until(responses, [](const Response& r) { return r.kind == ResponseKind::kContinuation; });
          !s.ok()) {
        return s;
      }
    }
    // Untagged data never carries this tag, so it is collected without ending the wait. A tagged
    // NO or BAD ends it just as OK does: a successful result means the command was answered, and
    // callers check the condition of the last response.
    const std::string tag = command->tag;
    if (Status s = Until(responses, [&](const Response& r) { return r.tag == tag; }); !s.ok()) return s;
    return responses;
  }

  // Reads responses into `out` until one satisfies `done`.
  template <class Done>
  Status Until(std::vector<Response>& out, Done done) {
    while (true) {
      Result<Response> r = Next();
      if (!r.ok()) return r.status();
      // Appended before the test, so on success the match is the last element. `out` is not
      // cleared, and `done` sees only responses read by this call, not those an earlier wait left
      // there.
      out.push_back(*r);
      if (done(out.back())) return Status::Ok();
    }
  }

  bool Write(std::string_view bytes) { return connection_.Write(bytes); }
  std::string NextTag() { return tags_.Next(); }

 private:
  // Returns one response per call, reading the socket only when the bytes at hand do not complete
  // one. A single read may bring several responses or part of one.
  Result<Response> Next() {
    while (true) {
      std::string_view input = pending_;
      const auto progress = reader_.Consume(input);
      // `input` is a view into pending_, so what Consume left of it is copied into a new string
      // before pending_ is replaced.
      pending_ = std::string(input);
      if (progress == ResponseReader::Progress::kFailed) return reader_.error();
      if (progress == ResponseReader::Progress::kComplete) return ParseResponse(reader_.TakeResponse());
      const std::string more = connection_.Read();
      // An empty read ends the wait with an error; without this the loop would spin on a
      // connection that brings nothing.
      if (more.empty()) return Status::Error("IMAP server went quiet");
      pending_ += more;
    }
  }

  testing::LoopbackClient connection_;
  ResponseReader reader_;
  // Bytes received but not yet taken by the reader, such as the start of the next response. They
  // must survive from one call of Next to the following one.
  std::string pending_;
  TagGenerator tags_;
};

// Returns the first response with this code, or null. The pointer leads into `responses`, which
// has to outlive it.
const Response* Find(const std::vector<Response>& responses, std::string_view code) {
  for (const Response& r : responses) {
    if (r.code.name == code) return &r;
  }
  return nullptr;
}

// Capabilities announced in `responses`, as data or in a response code.
Capabilities CapabilitiesIn(const std::vector<Response>& responses) {
  // The result is a union: a name stays in it even when a later list in the same responses leaves
  // it out.
  Capabilities out;
  for (const Response& r : responses) {
    for (const Capabilities* found : {&r.capabilities, &r.code.capabilities}) {
      for (const std::string& name : found->names()) out.Add(name);
    }
  }
  return out;
}

// Meant for what Run returns, which ends with the tagged completion and so is never empty.
const Response& Tagged(const std::vector<Response>& responses) { return responses.back(); }

// The probe header values in `mailbox` of the UIDs from 1 on.
std::vector<std::string> ProbeTokens(ImapSession& session, const std::string& mailbox) {
  std::vector<std::string> tokens;
  // Selects the mailbox on each call, because the session may have another one open or none. A
  // refused SELECT still counts as answered, so it shows up as an empty list and not as an error.
  Result<std::vector<Response>> select = session.Run(SelectCommand(session.NextTag(), mailbox));
  EXPECT_TRUE(select.ok()) << select.status().message();
  if (!select.ok()) return tokens;
  Result<std::vector<Response>> fetch =
      session.Run(UidFetchHeaderFieldCommand(session.NextTag(), 1, kProbeHeader));
  EXPECT_TRUE(fetch.ok()) << fetch.status().message();
  if (!fetch.ok()) return tokens;
  for (const Response& r : *fetch) {
    // Skips the tagged completion and any other data the server mixes in, such as EXISTS.
    if (r.name != "FETCH") continue;
    EXPECT_TRUE(r.fetch.uid.has_value());
    const BodySection* section = r.fetch.HeaderFields(kProbeHeader);
    // A message without the probe header adds no token, so the list can be shorter than the
    // mailbox.
    if (section == nullptr || !section->value) continue;
    if (std::optional<std::string> token = HeaderValue(*section->value, kProbeHeader)) tokens.push_back(*token);
  }
  return tokens;
}

// Polls `mailbox` until it holds `count` probe messages or 15 seconds pass.
std::vector<std::string> WaitForTokens(const MailStackProcess& stack, const std::string& mailbox,
                                       std::size_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  std::vector<std::string> tokens;
  while (Clock::now() < deadline) {
    // Each round logs in afresh and leaves the caller's own session and its selected mailbox
    // alone.
    ImapSession session;
    // A failed connection or login ends the polling at once. The tokens of the last round are
    // returned, and the caller's comparison reports what is lacking.
    if (!session.Connect(stack.imap_port()).ok()) break;
    if (!session.Run(LoginCommand(session.NextTag(), stack.user(), stack.password(), false)).ok()) break;
    tokens = ProbeTokens(session, mailbox);
    // With a `count` of 0 this holds after the first look, so the call checks the mailbox once
    // without waiting.
    if (tokens.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return tokens;
}

class MailStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no servers are started when there is a
    // reason not to.
    if (const std::string why = MailStackProcess::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(MailStackTest, DeliversIntoInboxAndJunkAndIdleSeesIt) {
  MailStackProcess stack;
  const auto started = Clock::now();
  const Status start = stack.Start();
  ASSERT_TRUE(start.ok()) << start.message();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));

  ImapSession session;
  ASSERT_TRUE(session.Connect(stack.imap_port()).ok());
  Result<std::vector<Response>> caps = session.Run(CapabilityCommand(session.NextTag()));
  ASSERT_TRUE(caps.ok()) << caps.status().message();
  // The next command puts its response on the command line, which a server accepts only if it
  // announces SASL-IR.
  ASSERT_TRUE(CapabilitiesIn(*caps).Has("SASL-IR"));
  Result<std::vector<Response>> login = session.Run(
      AuthenticatePlainCommand(session.NextTag(), stack.user(), stack.password(), /*sasl_ir=*/true));
  ASSERT_TRUE(login.ok()) << login.status().message();
  // Run succeeds on a NO as well, so whether the login was accepted is checked separately.
  ASSERT_EQ(Tagged(*login).condition, Condition::kOk) << Tagged(*login).text;
  // Dovecot announces them again, untagged, before its OK.
  EXPECT_TRUE(CapabilitiesIn(*login).Has("IDLE"));
  EXPECT_TRUE(CapabilitiesIn(*login).Has("UIDPLUS"));

  Result<std::vector<Response>> select = session.Run(SelectCommand(session.NextTag(), "INBOX"));
  ASSERT_TRUE(select.ok()) << select.status().message();
  // Both codes have to be there before the lines below dereference what Find returns.
  ASSERT_NE(Find(*select, "UIDVALIDITY"), nullptr);
  ASSERT_NE(Find(*select, "UIDNEXT"), nullptr);
  // In the fresh mailbox the next UID is 1, so the first delivered message gets UID 1. The
  // clean-up below relies on that.
  EXPECT_EQ(Find(*select, "UIDNEXT")->code.number, 1u);

  // IDLE, then the message arrives while the session waits.
  const Command idle = IdleCommand(session.NextTag());
  // Written directly and not through Run, which would wait for a tagged completion that comes only
  // after DONE.
  ASSERT_TRUE(session.Write(idle.pieces[0]));
  std::vector<Response> seen;
  // The "+" shows that the server is idling. Only then is the mail sent, so its arrival is
  // announced within IDLE.
  ASSERT_TRUE(session.Until(seen, [](const Response& r) { return r.kind == ResponseKind::kContinuation; }).ok());
  ASSERT_EQ(testing::SendProbeMail(stack.smtp_port(), stack.Address(), "token-inbox").message(), "");
  ASSERT_TRUE(session.Until(seen, [](const Response& r) { return r.name == "EXISTS"; }).ok());
  // The number of EXISTS is how many messages the mailbox holds, not a UID; here both are 1.
  EXPECT_EQ(seen.back().number, 1u);
  ASSERT_TRUE(session.Write(kIdleDone));
  // DONE has no tag of its own; the completion carries the tag of the IDLE command.
  ASSERT_TRUE(session.Until(seen, [&](const Response& r) { return r.tag == idle.tag; }).ok());
  EXPECT_EQ(seen.back().condition, Condition::kOk);

  // The folded header value comes back whole.
  EXPECT_EQ(ProbeTokens(session, "INBOX"), std::vector<std::string>{"token-inbox"});

  ASSERT_EQ(testing::SendProbeMail(stack.smtp_port(), stack.JunkAddress(), "token-junk").message(), "");
  // Delivery to Junk is not announced to a session that has INBOX selected, so it is found by
  // polling.
  EXPECT_EQ(WaitForTokens(stack, "Junk", 1), std::vector<std::string>{"token-junk"});

  // Clean-up the way the round trip does it.
  ASSERT_TRUE(session.Run(SelectCommand(session.NextTag(), "INBOX")).ok());
  const std::vector<std::uint32_t> uids = {1};
  Result<std::vector<Response>> store = session.Run(UidStoreDeletedCommand(session.NextTag(), uids));
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(Tagged(*store).condition, Condition::kOk);
  // UID EXPUNGE removes only the listed messages that are marked \Deleted. It belongs to UIDPLUS,
  // which was checked after the login.
  Result<std::vector<Response>> expunge = session.Run(UidExpungeCommand(session.NextTag(), uids));
  ASSERT_TRUE(expunge.ok());
  EXPECT_EQ(Tagged(*expunge).condition, Condition::kOk);
  // The untagged EXPUNGE comes before the tagged completion, so it is the first response. BYE
  // precedes the completion of LOGOUT in the same way.
  EXPECT_EQ(expunge->front().name, "EXPUNGE");
  EXPECT_TRUE(ProbeTokens(session, "INBOX").empty());
  Result<std::vector<Response>> logout = session.Run(LogoutCommand(session.NextTag()));
  ASSERT_TRUE(logout.ok());
  EXPECT_EQ(logout->front().condition, Condition::kBye);

  // Exim's delivery line, with milliseconds, for measuring detection.
  const std::string log = MailStackProcess::ReadFile(stack.EximMainLogPath());
  // Exim marks a delivery with "=>". The pattern wants exactly three digits after the seconds, so
  // a log with whole seconds would not match.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3} \S+ => probe@mailgauge\.test )")))
      << log;
}

TEST_F(MailStackTest, MailWaitsWhileLmtpIsStoppedAndArrivesLate) {
  MailStackProcess stack;
  const Status start = stack.Start();
  ASSERT_TRUE(start.ok()) << start.message();
  // Stopped before the mail is sent, so that the first delivery attempt finds nobody listening.
  ASSERT_TRUE(stack.StopLmtp().ok());
  ASSERT_EQ(testing::SendProbeMail(stack.smtp_port(), stack.Address(), "token-late").message(), "");
  // Exim tries, is refused, and keeps the message.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (MailStackProcess::ReadFile(stack.EximMainLogPath()).find("Connection refused") == std::string::npos &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop above also ends at its deadline, so the log is read once more to tell a refusal from
  // a timeout.
  EXPECT_NE(MailStackProcess::ReadFile(stack.EximMainLogPath()).find("Connection refused"), std::string::npos);
  EXPECT_TRUE(WaitForTokens(stack, "INBOX", 0).empty());

  ASSERT_TRUE(stack.StartLmtp().ok());
  // Exim has to try the kept message again and deliver it within the 15 seconds WaitForTokens
  // allows.
  EXPECT_EQ(WaitForTokens(stack, "INBOX", 1), std::vector<std::string>{"token-late"});
}

TEST_F(MailStackTest, CanHideIdleForThePollingPathAndTakesALiteralPassword) {
  MailStackProcess::Options options;
  // The options are filled in before the stack is constructed from them.
  options.hide_capabilities = {"IDLE"};
  // Not ASCII, so LoginCommand cannot quote it: 8 letters make 10 bytes, announced as {10}. That
  // takes Run through its wait for "+".
  options.password = "pässwört";
  MailStackProcess stack(options);
  const Status start = stack.Start();
  ASSERT_TRUE(start.ok()) << start.message();
  ImapSession session;
  ASSERT_TRUE(session.Connect(stack.imap_port()).ok());
  // The password goes as a synchronising literal, after Dovecot's "+".
  Result<std::vector<Response>> login =
      session.Run(LoginCommand(session.NextTag(), stack.user(), stack.password(), /*literal_plus=*/false));
  ASSERT_TRUE(login.ok()) << login.status().message();
  ASSERT_EQ(Tagged(*login).condition, Condition::kOk);
  Result<std::vector<Response>> caps = session.Run(CapabilityCommand(session.NextTag()));
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(CapabilitiesIn(*caps).Has("IMAP4rev1"));
  EXPECT_TRUE(CapabilitiesIn(*caps).Has("UIDPLUS"));
  // IDLE has to be absent both from the CAPABILITY answer and from what the login announced, since
  // a client may rely on either. UIDPLUS above shows that the other capabilities remain.
  EXPECT_FALSE(CapabilitiesIn(*caps).Has("IDLE"));
  EXPECT_FALSE(CapabilitiesIn(*login).Has("IDLE"));
}

}  // namespace
}  // namespace mailgauge::imap
