// The IMAP session against hostile servers. Every attack ends with its own
// clear failure, by the command's time limit or sooner, and the session
// hangs up: what the server sends beyond a limit is never stored.
//
// Prints one line of figures per attack (time to the failure, bytes the
// server got out), for the record.
#include <gtest/gtest.h>

#include <cstdio>

#include "fixtures/scripted_imap_server.h"
#include "probe/imap_test_support.h"

namespace mailgauge::probe {
namespace {

using testing::ScriptedImapServer;
using Answer = ScriptedImapServer::Answer;
using Then = ScriptedImapServer::Then;

constexpr auto kCommandTimeout = 2s;
// How far past its limit a failure may come on a busy machine.
constexpr auto kSlack = 1500ms;

// Greets, answers any command with OK, and attacks at SELECT.
ScriptedImapServer::Script AttackAtSelect(Answer attack) {
  return [attack](const std::string& line) -> Answer {
    if (line.empty()) return {"* OK [CAPABILITY IMAP4rev1] ready\r\n"};
    if (ScriptedImapServer::Verb(line) == "SELECT") return attack;
    return {ScriptedImapServer::Tag(line) + " OK done\r\n"};
  };
}

ScriptedImapServer::Script AttackAtGreeting(Answer attack) {
  return [attack](const std::string&) { return attack; };
}

TEST(ImapHostileTest, EachAttackFailsClearlyByItsLimit) {
  const std::string big(60000, 'x');
  struct Case {
    const char* name;
    ScriptedImapServer::Script script;
    ImapFailure failure;
    const char* text;       // what the failure's text contains
    Clock::duration limit;  // the failure comes by then
    Clock::duration session = Clock::duration::max();  // the session's deadline, from its start
  };
  const Case cases[] = {
      {"never greeting", AttackAtGreeting({"", Then::kStall}), ImapFailure::kTimeout, "i/o timeout", kCommandTimeout},
      {"stall mid-command", AttackAtSelect({"* 1 EXISTS\r\n", Then::kStall}), ImapFailure::kTimeout, "i/o timeout",
       kCommandTimeout},
      {"stall, session deadline first", AttackAtSelect({"", Then::kStall}), ImapFailure::kTimeout, "i/o timeout",
       700ms, 700ms},
      {"BYE mid-command", AttackAtSelect({"* 3 EXISTS\r\n* BYE [ALERT] going \x07" "down\r\n", Then::kStall}),
       ImapFailure::kBye, "imap: the server ended the session: BYE [ALERT] going \\x07down", 500ms},
      {"literal over the limit", AttackAtSelect({"* 1 FETCH (BODY[] {5000000}\r\n", Then::kEndless, big}),
       ImapFailure::kProtocol, "imap: literal of 5000000 bytes", 500ms},
      {"endless chain of literals",
       AttackAtSelect({"* 1 FETCH (BODY[] {60000}\r\n", Then::kEndless, big + " BODY[] {60000}\r\n"}),
       ImapFailure::kProtocol, "imap: response longer than 262144 bytes", 500ms},
      {"literal never finished", AttackAtSelect({"* 1 FETCH (BODY[] {60000}\r\nxxxx", Then::kStall}),
       ImapFailure::kTimeout, "i/o timeout", kCommandTimeout},
      {"endless line", AttackAtSelect({"* OK ", Then::kEndless, big}), ImapFailure::kProtocol,
       "imap: response line longer than 4096 bytes", 500ms},
      {"garbage", AttackAtSelect({"\x01\xff garbage )(\r\n", Then::kStall}), ImapFailure::kProtocol, "imap: ", 500ms},
      {"endless untagged responses", AttackAtSelect({"", Then::kEndless, "* OK still here\r\n"}),
       ImapFailure::kTimeout, "i/o timeout", kCommandTimeout},
  };
  ImapSession::Options options;
  options.io_timeout = kCommandTimeout;
  options.limits.max_line_bytes = 4096;
  options.limits.max_literal_bytes = 64 * 1024;
  options.limits.max_response_bytes = 256 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImapServer server(c.script);
    const auto start = Clock::now();
    const Clock::time_point deadline =
        c.session == Clock::duration::max() ? Clock::time_point::max() : start + c.session;
    SessionRunner runner(options, deadline);
    ImapStatus failed = runner.Connect(server.port());
    if (failed.ok()) failed = runner.Run(runner.session.Select("INBOX")).status();
    const auto took = Clock::now() - start;
    EXPECT_EQ(failed.failure(), c.failure) << failed.message();
    EXPECT_NE(failed.message().find(c.text), std::string::npos) << failed.message();
    EXPECT_LT(took, c.limit + kSlack);
    // The failure names the step it came in.
    const bool at_greeting = std::string_view(c.name) == "never greeting";
    EXPECT_EQ(runner.session.step(), at_greeting ? ImapStep::kGreeting : ImapStep::kSelect);
    // The session hung up, and stays ended.
    EXPECT_TRUE(server.WaitForClientsGone(5s));
    EXPECT_EQ(runner.Run(runner.session.Noop()).status().failure(), c.failure);
    std::printf("%-32s %6lld ms  %9llu bytes sent  %s\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<unsigned long long>(server.BytesSent()), failed.message().c_str());
  }
}

// While idling, a quiet server is no failure but a server that breaks off
// mid-response is, by the command's limit.
TEST(ImapHostileTest, IdleBoundsAResponseThatNeverEnds) {
  ScriptedImapServer server([](const std::string& line) -> Answer {
    if (line.empty()) return {"* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"};
    if (ScriptedImapServer::Verb(line) == "IDLE") return {"+ idling\r\n* 4 EXI", Then::kStall};
    return {ScriptedImapServer::Tag(line) + " OK done\r\n"};
  });
  ImapSession::Options options;
  options.io_timeout = kCommandTimeout;
  SessionRunner runner(options);
  ASSERT_TRUE(runner.Connect(server.port()).ok());
  const auto start = Clock::now();
  const ImapResult<bool> idle = runner.Run(runner.session.Idle(Clock::now() + 300ms));
  EXPECT_EQ(idle.status().failure(), ImapFailure::kTimeout) << idle.status().message();
  EXPECT_LT(Clock::now() - start, 300ms + kCommandTimeout + kSlack);
}

}  // namespace
}  // namespace mailgauge::probe
