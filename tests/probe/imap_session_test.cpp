// The IMAP session against a scripted server, for what Dovecot never says:
// the choice of login, responses out of turn, refusals, PREAUTH, and a
// caller that gives up.
#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "probe/tls_client.h"
#include "fixtures/certs.h"
#include "fixtures/scripted_imap_server.h"
#include "fixtures/temp_dir.h"
#include "imap_test_support.h"
#include "smtp/base64.h"

namespace mailgauge::probe {
namespace {

using testing::ScriptedImapServer;
using Answer = ScriptedImapServer::Answer;
using Then = ScriptedImapServer::Then;

// A server that greets with `capabilities` in a response code, takes any
// login, answers CAPABILITY with `after_login`, and OKs everything else.
ScriptedImapServer::Script Server(std::string capabilities, std::string after_login = "IMAP4rev1 IDLE") {
  // Shared storage lets the tag survive from one line to the next: a string captured by value
  // would be const in this lambda, and each copy of the script would have its own.
  auto pending_tag = std::make_shared<std::string>();
  // The order of the checks matters. An empty line asks for the greeting. A pending tag is looked
  // at before any parsing, because the Base64 line that answers the "+" has neither tag nor verb.
  return [=](const std::string& line) -> Answer {
    if (line.empty()) return {"* OK [CAPABILITY " + capabilities + "] ready\r\n"};
    if (!pending_tag->empty()) {  // the response an AUTHENTICATE waited for
      // The exchange clears the tag while the answer is built, so the next line is read as a
      // command again.
      return {std::exchange(*pending_tag, "") + " OK logged in\r\n"};
    }
    const std::string tag = ScriptedImapServer::Tag(line);
    const std::string verb = ScriptedImapServer::Verb(line);
    // Tells whether the credentials came on the same line. For "A1 AUTHENTICATE PLAIN" the search
    // starts at 2 + 14 = 16, the P of PLAIN, and finds no further space, so the server asks for
    // them with "+". With an initial response there is a space after PLAIN, and the line falls
    // through to the plain OK.
    if (verb == "AUTHENTICATE" && line.find(' ', tag.size() + 14) == std::string::npos) {
      *pending_tag = tag;
      return {"+ \r\n"};
    }
    if (verb == "CAPABILITY") return {"* CAPABILITY " + after_login + "\r\n" + tag + " OK done\r\n"};
    // This OK carries no capability code, even for a login, so the session has to send CAPABILITY
    // to learn `after_login`.
    return {tag + " OK done\r\n"};
  };
}

TEST(ImapSessionTest, LogsInTheWayTheServerOffersAndAsksForCapabilitiesAfterwards) {
  // The length is given because the text begins with a NUL: 1 + 4 + 1 + 4 = 10 bytes.
  const std::string plain = smtp::Base64Encode(std::string("\0user\0pass", 10));
  struct Case {
    const char* capabilities;
    ImapFailure expected;
    std::vector<std::string> lines;  // what reaches the server
    const char* shown;               // the login as the transcript shows it
  };
  // With SASL-IR the credentials travel on the AUTHENTICATE line; without it they follow as a line
  // of their own. Lacking AUTH=PLAIN, the session uses LOGIN, unless LOGINDISABLED forbids that,
  // and then nothing is sent. LOGINDISABLED does not stop AUTHENTICATE, as the fourth case shows.
  const Case cases[] = {
      {"IMAP4rev1 AUTH=PLAIN SASL-IR",
       ImapFailure::kNone,
       {"A1 AUTHENTICATE PLAIN " + plain, "A2 CAPABILITY"},
       "A1 AUTHENTICATE PLAIN <redacted>"},
      {"IMAP4rev1 AUTH=PLAIN",
       ImapFailure::kNone,
       {"A1 AUTHENTICATE PLAIN", plain, "A2 CAPABILITY"},
       "A1 AUTHENTICATE PLAIN <redacted>"},
      {"IMAP4rev1", ImapFailure::kNone, {"A1 LOGIN \"user\" \"pass\"", "A2 CAPABILITY"}, "A1 LOGIN <redacted>"},
      {"IMAP4rev1 AUTH=PLAIN SASL-IR LOGINDISABLED",
       ImapFailure::kNone,
       {"A1 AUTHENTICATE PLAIN " + plain, "A2 CAPABILITY"},
       "A1 AUTHENTICATE PLAIN <redacted>"},
      {"IMAP4rev1 LOGINDISABLED", ImapFailure::kLoginDisabled, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capabilities);
    ScriptedImapServer server(Server(c.capabilities));
    SessionRunner runner;
    ASSERT_TRUE(runner.Connect(server.port()).ok());
    // None of the greetings offers IDLE, so finding it after the login proves that the list was
    // replaced.
    EXPECT_FALSE(runner.session.HasCapability("IDLE"));
    const ImapStatus login = runner.Run(runner.session.Login("user", "pass"));
    EXPECT_EQ(login.failure(), c.expected) << login.message();
    // The server records the credentials in full, so this checks what really went over the wire,
    // while the transcript check below covers what observers get to see.
    EXPECT_EQ(server.Lines(), c.lines);
    // A null `shown` marks the case that sends nothing, where front() would have no element to
    // return.
    if (c.shown == nullptr) continue;
    ASSERT_FALSE(runner.transcript.sent.empty());
    EXPECT_EQ(runner.transcript.sent.front(), c.shown);
    // The login's answer carried no capabilities: they were asked for.
    EXPECT_TRUE(runner.session.HasCapability("IDLE"));
  }
}

TEST(ImapSessionTest, TakesUntaggedResponsesAnywhereAndFetchesOnlyWhatWasAskedFor) {
  const std::string header = "X-Mailgauge-Probe: tok-a\r\n\r\n";
  const std::string subject = "Subject: x\r\n\r\n";
  // `header` and `subject` are captured by reference, so they have to be declared before the
  // server and outlive it.
  ScriptedImapServer server([&](const std::string& line) -> Answer {
    if (line.empty()) return {"* OK [CAPABILITY IMAP4rev1] ready\r\n"};
    const std::string tag = ScriptedImapServer::Tag(line);
    const std::string verb = ScriptedImapServer::Verb(line);
    if (verb == "SELECT") {
      // The three values come in separate untagged responses with an unrelated FLAGS between them,
      // and all must be gathered before the tagged OK ends the command.
      return {"* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* FLAGS (\\Seen)\r\n* OK [UIDNEXT 5] ok\r\n" + tag +
              " OK [READ-WRITE] done\r\n"};
    }
    if (verb == "UID") {
      // Traced for a fetch from UID 3 up: the first FETCH has no UID and is dropped, UID 4 gives
      // "tok-a", UID 5 has NIL and so no value, UID 2 is below the range and dropped, and UID 6
      // carries another field, so it has no value either. That leaves three entries. The field
      // name also varies in case and quoting, which must not matter. Each literal states its byte
      // count, so the line breaks inside a header do not end the response.
      return {"* 1 FETCH (FLAGS (\\Seen))\r\n"
              "* 3 EXISTS\r\n"
              "* 2 FETCH (UID 4 BODY[HEADER.FIELDS (X-MAILGAUGE-PROBE)] {" + std::to_string(header.size()) + "}\r\n" +
              header + ")\r\n"
              "* 1 EXPUNGE\r\n"
              "* 2 FETCH (BODY[HEADER.FIELDS (\"x-mailgauge-probe\")] NIL UID 5)\r\n"
              "* 3 FETCH (UID 2 BODY[HEADER.FIELDS (X-Mailgauge-Probe)] {" + std::to_string(header.size()) + "}\r\n" +
              header + ")\r\n"
              "* 3 FETCH (UID 6 BODY[HEADER.FIELDS (X-Mailgauge-Probe)] {" + std::to_string(subject.size()) + "}\r\n" +
              subject + ")\r\n" + tag + " OK done\r\n"};
    }
    return {tag + " OK done\r\n"};
  });
  SessionRunner runner;
  ImapSession& session = runner.session;
  ASSERT_TRUE(runner.Connect(server.port()).ok());
  const ImapResult<ImapMailbox> mailbox = runner.Run(session.Select("INBOX"));
  ASSERT_TRUE(mailbox.ok()) << mailbox.status().message();
  EXPECT_EQ(mailbox->uid_validity, 7u);
  EXPECT_EQ(mailbox->uid_next, 5u);
  EXPECT_EQ(mailbox->exists, 2u);

  const auto fetched = runner.Run(session.FetchHeaderField(3, "X-Mailgauge-Probe"));
  ASSERT_TRUE(fetched.ok()) << fetched.status().message();
  ASSERT_EQ(fetched->size(), 3u);
  EXPECT_EQ((*fetched)[0].uid, 4u);
  EXPECT_EQ((*fetched)[0].value, "tok-a");
  EXPECT_EQ((*fetched)[1].uid, 5u);
  EXPECT_EQ((*fetched)[1].value, std::nullopt);
  EXPECT_EQ((*fetched)[2].uid, 6u);
  EXPECT_EQ((*fetched)[2].value, std::nullopt);
  // The count went from 2 to 3 with EXISTS and back to 2 with EXPUNGE. Comparing it before and
  // after would miss the new mail, so the session has to remember the EXISTS itself.
  EXPECT_EQ(session.exists(), 2u);
  // The EXISTS that came with the fetch is new mail, reported once.
  EXPECT_TRUE(*runner.Run(session.Noop()));
  // The server's NOOP answers carry no untagged data. The news came from what the session
  // remembered, and reporting it cleared it.
  EXPECT_FALSE(*runner.Run(session.Noop()));
}

TEST(ImapSessionTest, RefusalsEndTheirCommandAndBrokenProtocolEndsTheSession) {
  ScriptedImapServer server([](const std::string& line) -> Answer {
    if (line.empty()) return {"* OK [CAPABILITY IMAP4rev1] ready\r\n"};
    const std::string tag = ScriptedImapServer::Tag(line);
    const std::string verb = ScriptedImapServer::Verb(line);
    // The text holds a raw escape byte. The error message must spell it out as \x1b, so that
    // printing the message cannot send control codes to a terminal.
    if (verb == "SELECT") return {tag + " NO [NONEXISTENT] no \x1b[31mbox\r\n"};
    // The session never issued this tag, so the completion belongs to no command it knows.
    if (verb == "NOOP") return {"Z99 OK not yours\r\n"};
    if (verb == "CAPABILITY") return {"* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n"};
    return {tag + " OK done\r\n"};
  });
  SessionRunner runner;
  ImapSession& session = runner.session;
  ASSERT_TRUE(runner.Connect(server.port()).ok());
  const ImapResult<ImapMailbox> refused = runner.Run(session.Select("Nowhere"));
  EXPECT_EQ(refused.status().failure(), ImapFailure::kRefused);
  EXPECT_EQ(refused.status().message(), "imap: SELECT Nowhere refused: NO [NONEXISTENT] no \\x1b[31mbox");
  // Runs on the same connection after the refused SELECT, which shows that a NO leaves the session
  // usable.
  const ImapStatus capability = runner.Run(session.Capability());
  EXPECT_TRUE(capability.ok()) << capability.message();

  const ImapResult<bool> stray = runner.Run(session.Noop());
  EXPECT_EQ(stray.status().failure(), ImapFailure::kProtocol);
  EXPECT_EQ(stray.status().message(), "imap: completion of an unknown command Z99");
  // Counted after the failure: the next Noop must report the same kind of failure without another
  // line reaching the server.
  const std::size_t lines = server.Lines().size();
  EXPECT_EQ(runner.Run(session.Noop()).status().failure(), ImapFailure::kProtocol);
  EXPECT_EQ(server.Lines().size(), lines);
  // The runner is still alive here, so it is the session itself that closed the connection on the
  // protocol error, not its destructor.
  EXPECT_TRUE(server.WaitForClientsGone(5s));
}

TEST(ImapSessionTest, GreetingDecidesWhatFollows) {
  struct Case {
    const char* greeting;
    ImapTls tls;
    ImapFailure connect;
    ImapFailure login;
  };
  // Both STARTTLS cases end before a handshake, so this context needs no certificates.
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  // STARTTLS is valid only before login, so after PREAUTH it is unsupported even though the
  // greeting offers it; going on would leave the session in plain text. When the connect fails,
  // the later login reports the same failure.
  const Case cases[] = {
      // Logged in already: the login sends nothing.
      {"* PREAUTH [CAPABILITY IMAP4rev1] welcome\r\n", ImapTls::kNone, ImapFailure::kNone, ImapFailure::kNone},
      {"* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] welcome\r\n", ImapTls::kStartTls,
       ImapFailure::kStartTlsUnsupported, ImapFailure::kStartTlsUnsupported},
      {"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi\r\n", ImapTls::kStartTls, ImapFailure::kStartTlsUnsupported,
       ImapFailure::kStartTlsUnsupported},
      {"* BYE [UNAVAILABLE] too busy\r\n", ImapTls::kNone, ImapFailure::kBye, ImapFailure::kBye},
      {"A1 OK not a greeting\r\n", ImapTls::kNone, ImapFailure::kProtocol, ImapFailure::kProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.greeting);
    ScriptedImapServer server([&](const std::string& line) -> Answer {
      if (line.empty()) return {c.greeting};
      return {ScriptedImapServer::Tag(line) + " OK done\r\n"};
    });
    SessionRunner runner;
    ImapConnectOptions options;
    options.tls = c.tls;
    options.context = &context;
    const ImapStatus connected = runner.Connect(server.port(), options);
    EXPECT_EQ(connected.failure(), c.connect) << connected.message();
    EXPECT_EQ(runner.Run(runner.session.Login("user", "pass")).failure(), c.login);
    // Holds for every case: after PREAUTH the login succeeds without a command, and in the others
    // the failure comes first, so no credentials leave the client.
    EXPECT_EQ(server.Lines(), std::vector<std::string>{});
  }
}

TEST(ImapSessionTest, StartTlsForgetsWhatCameInPlainText) {
  testing::TempDir dir;
  auto certs = testing::MakeSelfSigned(dir.path(), "imap");
  ASSERT_TRUE(certs.ok()) << certs.status().message();
  ScriptedImapServer server(
      [](const std::string& line) -> Answer {
        // LOGINDISABLED is offered here but not in the answer to CAPABILITY, so it would still
        // show if the session kept the plain-text list.
        if (line.empty()) return {"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n"};
        const std::string tag = ScriptedImapServer::Tag(line);
        const std::string verb = ScriptedImapServer::Verb(line);
        // Behind the OK, in the same write, what an attacker on the path
        // would add: it must never be read as if it came through TLS.
        if (verb == "STARTTLS") {
          // A2 is the tag of the session's next command. If the extra bytes were kept, they would
          // pass for the complete answer to its CAPABILITY, with INJECTED in the list.
          return {tag + " OK begin TLS\r\n* CAPABILITY IMAP4rev1 INJECTED\r\nA2 OK forged\r\n", Then::kStartTls};
        }
        if (verb == "CAPABILITY") return {"* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR\r\n" + tag + " OK done\r\n"};
        // The login's OK brings the new list in its response code, so no second CAPABILITY follows
        // and the server sees three lines in all.
        return {tag + " OK [CAPABILITY IMAP4rev1 IDLE] done\r\n"};
      },
      "127.0.0.1", certs->cert_file, certs->key_file);
  config::TLSSettings trusting;
  // A self-signed certificate is its own issuer, so trusting it as a CA lets the handshake verify.
  trusting.ca_file = certs->ca_file;
  auto context = probe::NewClientContext(trusting);
  ASSERT_TRUE(context.ok()) << context.status().message();
  SessionRunner runner;
  ImapConnectOptions options;
  options.tls = ImapTls::kStartTls;
  options.context = context->get();
  options.server_name = "localhost";
  const ImapStatus connected = runner.Connect(server.port(), options);
  ASSERT_TRUE(connected.ok()) << connected.message();
  EXPECT_FALSE(runner.session.HasCapability("INJECTED"));
  EXPECT_FALSE(runner.session.HasCapability("LOGINDISABLED"));
  EXPECT_TRUE(runner.session.HasCapability("AUTH=PLAIN"));
  EXPECT_TRUE(runner.Run(runner.session.Login("user", "pass")).ok());
  EXPECT_TRUE(runner.session.HasCapability("IDLE"));
  const std::vector<std::string> lines = server.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "A1 STARTTLS");
  EXPECT_EQ(lines[1], "A2 CAPABILITY");
  // Compares only the part before the credentials: 2 + 1 + 12 + 1 + 5 + 1 = 22 characters. The
  // space at the end shows that they followed on the same line.
  EXPECT_EQ(lines[2].substr(0, 22), "A3 AUTHENTICATE PLAIN ");
}

TEST(ImapSessionTest, CancellingAnIdleStopsItAtOnce) {
  ScriptedImapServer server([](const std::string& line) -> Answer {
    if (line.empty()) return {"* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n"};
    if (ScriptedImapServer::Verb(line) == "IDLE") return {"+ idling\r\n"};
    return {ScriptedImapServer::Tag(line) + " OK done\r\n"};
  });
  SessionRunner runner;
  ASSERT_TRUE(runner.Connect(server.port()).ok());
  boost::asio::cancellation_signal cancel;
  std::optional<ImapResult<bool>> result;
  // Spawned directly because runner.Run returns only when its operation is done, and here the
  // timer has to fire while the IDLE is pending on the same io_context.
  boost::asio::co_spawn(runner.io,
                        testing::detail::StoreResult(runner.session.Idle(Clock::now() + 60s), &result),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  boost::asio::steady_timer timer(runner.io, 200ms);
  // The handler runs inside runner.io, as the session does, so the signal is never emitted while
  // the coroutine is executing.
  timer.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
  const auto start = Clock::now();
  // An io_context that stopped after running out of work runs no handlers until it is restarted.
  runner.io.restart();
  while (!result && Clock::now() - start < 10s) runner.io.run_one_for(100ms);
  // The loop above gives up after 10 s, so an IDLE that ignores the cancellation fails here
  // instead of hanging the test.
  ASSERT_TRUE(result.has_value());
  EXPECT_LT(Clock::now() - start, 2s);
  // Cancellation comes back as an ordinary result, not as an exception.
  EXPECT_EQ(result->status().failure(), ImapFailure::kCancelled);
  // Cancelling costs the connection: it is closed while the runner still exists. EndIdle, in the
  // next test, keeps it.
  EXPECT_TRUE(server.WaitForClientsGone(5s));
}

TEST(ImapSessionTest, EndIdleLeavesIdleAtOnceAndTheSessionGoesOn) {
  testing::TempDir dir;
  auto certs = testing::MakeSelfSigned(dir.path(), "imap");
  ASSERT_TRUE(certs.ok()) << certs.status().message();
  config::TLSSettings trusting;
  trusting.ca_file = certs->ca_file;
  auto context = probe::NewClientContext(trusting);
  ASSERT_TRUE(context.ok()) << context.status().message();
  // The socket wait that EndIdle cuts short differs with TLS.
  for (const ImapTls tls : {ImapTls::kNone, ImapTls::kStartTls}) {
    SCOPED_TRACE(tls == ImapTls::kNone ? "plain" : "starttls");
    // DONE carries no tag, but the completion it triggers needs the one IDLE was sent with, so
    // that tag is kept here.
    auto idle_tag = std::make_shared<std::string>();
    ScriptedImapServer server(
        [idle_tag](const std::string& line) -> Answer {
          if (line.empty()) return {"* OK [CAPABILITY IMAP4rev1 IDLE STARTTLS] ready\r\n"};
          if (line == "DONE") return {*idle_tag + " OK idle done\r\n"};
          const std::string tag = ScriptedImapServer::Tag(line);
          const std::string verb = ScriptedImapServer::Verb(line);
          if (verb == "STARTTLS") return {tag + " OK begin TLS\r\n", Then::kStartTls};
          if (verb == "CAPABILITY") return {"* CAPABILITY IMAP4rev1 IDLE\r\n" + tag + " OK done\r\n"};
          if (verb == "IDLE") {
            *idle_tag = tag;
            return {"+ idling\r\n"};  // and no news, ever
          }
          return {tag + " OK done\r\n"};
        },
        "127.0.0.1", certs->cert_file, certs->key_file);
    SessionRunner runner;
    ImapConnectOptions options;
    options.tls = tls;
    options.context = context->get();
    options.server_name = "localhost";
    ASSERT_TRUE(runner.Connect(server.port(), options).ok());
    std::optional<ImapResult<bool>> idled;
    boost::asio::co_spawn(runner.io, testing::detail::StoreResult(runner.session.Idle(Clock::now() + 60s), &idled),
                          [](std::exception_ptr) {});
    boost::asio::steady_timer timer(runner.io, 200ms);
    // EndIdle is called from a handler on the session's own io_context while Idle is suspended,
    // not from another thread.
    timer.async_wait([&](boost::system::error_code) { runner.session.EndIdle(); });
    const auto start = Clock::now();
    runner.io.restart();
    while (!idled && Clock::now() - start < 10s) runner.io.run_one_for(100ms);
    ASSERT_TRUE(idled.has_value());
    EXPECT_LT(Clock::now() - start, 5s);  // the IDLE itself would last a minute
    ASSERT_TRUE(idled->ok()) << idled->status().message();
    // The first star opens the optional, the second the result. Leaving early counts as no news,
    // as at the renewal point.
    EXPECT_FALSE(**idled);
    // Succeeds only if Idle consumed the tagged OK that answers DONE; left unread, it would meet
    // this command instead.
    const ImapResult<bool> noop = runner.Run(runner.session.Noop());
    EXPECT_TRUE(noop.ok()) << noop.status().message();
    std::vector<std::string> last;  // verbs of the last three lines
    for (const std::string& line : server.Lines()) {
      last.push_back(line == "DONE" ? line : ScriptedImapServer::Verb(line));
    }
    ASSERT_GE(last.size(), 3u);
    // The STARTTLS round sends more commands beforehand, so only the last three are compared. The
    // ASSERT above keeps end() - 3 within the vector.
    last.erase(last.begin(), last.end() - 3);
    EXPECT_EQ(last, (std::vector<std::string>{"IDLE", "DONE", "NOOP"}));
  }
}

}  // namespace
}  // namespace mailgauge::probe
