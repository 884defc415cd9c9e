// The IMAP session against a real Dovecot fed by a real Exim
// (tests/fixtures/mail_stack_process.h): logging in, watching a mailbox
// with IDLE or by polling, fetching and deleting, over plain text, STARTTLS
// and implicit TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/tls_client.h"
#include "fixtures/certs.h"
#include "fixtures/mail_stack_process.h"
#include "fixtures/temp_dir.h"
#include "imap_test_support.h"
#include "smtp/base64.h"

namespace mailgauge::probe {
namespace {

namespace asio = boost::asio;
using testing::kProbeHeader;
using testing::MailStackProcess;

// Runs an ImapSession against a real mail stack: each test starts its own MailStackProcess,
// connects through a SessionRunner, then logs in, selects, waits, fetches and deletes in the order
// IMAP needs. Mail comes from a second thread, so the session is normally already waiting, in IDLE
// or in PollForMail, when it is delivered. The checks draw on the operations' results, on state
// the session caches, such as capabilities and the message count, and on the runner's transcript
// of sent lines. Where SkipReason returns a text, the tests are skipped.
class ImapMailStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = MailStackProcess::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }

  // Sends a probe message with `token` from another thread after a pause,
  // so that it arrives while the session waits.
  static std::thread SendLater(const MailStackProcess& stack, std::string token) {
    // Port and address are copied before the thread starts, so it never touches `stack`. The
    // caller must join the thread: destroying a joinable std::thread terminates the process.
    return std::thread([port = stack.smtp_port(), to = stack.Address(), token] {
      std::this_thread::sleep_for(300ms);
      const Status sent = testing::SendProbeMail(port, to, token);
      EXPECT_TRUE(sent.ok()) << sent.message();
    });
  }
};

// NOOP every 100 ms until it reports new mail or `until` passes.
asio::awaitable<ImapResult<bool>> PollForMail(ImapSession& session, Clock::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The limit is checked only between rounds, so a NOOP begun just before `until` still runs to
  // its end, with its 100 ms pause.
  while (Clock::now() < until) {
    ImapResult<bool> news = co_await session.Noop();
    // A failure ends the polling like news does and is passed on unchanged; only an OK result of
    // false leads to another round.
    if (!news.ok() || *news) co_return news;
    timer.expires_after(100ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return false;
}

TEST_F(ImapMailStackTest, IdleSeesDeliveredMailWhichIsFetchedAndDeleted) {
  MailStackProcess stack;
  const Status started = stack.Start();
  ASSERT_TRUE(started.ok()) << started.message();
  SessionRunner runner;
  ImapSession& session = runner.session;

  ASSERT_TRUE(runner.Connect(stack.imap_port()).ok());
  // Dovecot tells more after login than before: the list is refreshed.
  EXPECT_FALSE(session.HasCapability("UIDPLUS"));
  const ImapStatus login = runner.Run(session.Login(stack.user(), stack.password()));
  ASSERT_TRUE(login.ok()) << login.message();
  EXPECT_TRUE(session.HasCapability("UIDPLUS"));
  // Idle fails with kInvalidArgument when the server does not offer IDLE, so without it the steps
  // below would mean nothing.
  ASSERT_TRUE(session.HasCapability("IDLE"));

  const ImapResult<ImapMailbox> inbox = runner.Run(session.Select("INBOX"));
  ASSERT_TRUE(inbox.ok()) << inbox.status().message();
  EXPECT_NE(inbox->uid_validity, 0u);
  // The mailbox is new, so the first mail gets UID 1. The fetches and the deletion below count on
  // that.
  EXPECT_EQ(inbox->uid_next, 1u);
  EXPECT_EQ(inbox->exists, 0u);

  // Nothing comes: IDLE ends at its renewal point, and the session goes on.
  const auto quiet_start = Clock::now();
  // The end point is absolute and computed after quiet_start, so at least 300 ms must pass between
  // quiet_start and the return.
  const ImapResult<bool> quiet = runner.Run(session.Idle(Clock::now() + 300ms));
  ASSERT_TRUE(quiet.ok()) << quiet.status().message();
  EXPECT_FALSE(*quiet);
  EXPECT_GE(Clock::now() - quiet_start, 300ms);
  EXPECT_LT(Clock::now() - quiet_start, 5s);

  std::thread sender = SendLater(stack, "token-idle");
  const auto idle_start = Clock::now();
  // The end point lies well past the 10 s allowed below, which tells a wait ended by mail from one
  // that merely ran out.
  const ImapResult<bool> news = runner.Run(session.Idle(Clock::now() + 20s));
  // Joined before the first ASSERT, which would leave the test with the thread still joinable.
  sender.join();
  ASSERT_TRUE(news.ok()) << news.status().message();
  EXPECT_TRUE(*news);
  EXPECT_LT(Clock::now() - idle_start, 10s);
  EXPECT_EQ(session.exists(), 1u);

  // uid_next was read before the mail came, so fetching from it upwards finds only messages that
  // arrived since the SELECT.
  const auto fetched = runner.Run(session.FetchHeaderField(*inbox->uid_next, kProbeHeader));
  ASSERT_TRUE(fetched.ok()) << fetched.status().message();
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].uid, 1u);
  EXPECT_EQ((*fetched)[0].value, "token-idle");
  // A field the message lacks is no value, not an error.
  const auto missing = runner.Run(session.FetchHeaderField(1, "X-Not-There"));
  ASSERT_TRUE(missing.ok());
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ((*missing)[0].value, std::nullopt);
  // Above every UID the server still answers with the last one: left out.
  const auto beyond = runner.Run(session.FetchHeaderField(2, kProbeHeader));
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond->empty());

  const std::uint32_t uids[] = {1};
  // With false the session may delete only if it can expunge by UID, which UIDPLUS provides and
  // which leaves other messages alone.
  const ImapStatus deleted = runner.Run(session.DeleteUids(uids, /*expunge_all_allowed=*/false));
  ASSERT_TRUE(deleted.ok()) << deleted.message();
  EXPECT_EQ(session.exists(), 0u);
  const auto after = runner.Run(session.FetchHeaderField(1, kProbeHeader));
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  const ImapResult<bool> noop = runner.Run(session.Noop());
  ASSERT_TRUE(noop.ok());
  // The mail was already reported by Idle, and the session's own deletion is not news.
  EXPECT_FALSE(*noop);
  EXPECT_TRUE(runner.Run(session.Logout()).ok());

  // The transcript: the login hidden, everything else as sent.
  const std::vector<std::string>& sent = runner.transcript.sent;
  ASSERT_GE(sent.size(), 3u);
  // Dovecot's greeting told the capabilities: no CAPABILITY is sent.
  EXPECT_EQ(sent[0], "A1 AUTHENTICATE PLAIN <redacted>");
  // The tag goes straight from A1 to A2, so the longer capability list seen after login came with
  // the login's answer, not from a command of its own.
  EXPECT_EQ(sent[1], "A2 SELECT INBOX");
  // SASL PLAIN is an empty identity, the user and the password, separated by NUL bytes. The first
  // NUL needs the explicit length 1, since std::string("\0") would be empty.
  const std::string secret = smtp::Base64Encode(std::string("\0", 1) + stack.user() + '\0' + stack.password());
  for (const std::string& line : sent) {
    EXPECT_EQ(line.find(stack.password()), std::string::npos) << line;
    // The Base64 form must be hidden too, because anyone can decode it back to the password.
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_NE(std::find(sent.begin(), sent.end(), "DONE"), sent.end());
  EXPECT_TRUE(sent.back().ends_with(" LOGOUT")) << sent.back();
}

TEST_F(ImapMailStackTest, WrongPasswordIsAnAuthFailureAndTheSessionGoesOn) {
  MailStackProcess stack;
  const Status started = stack.Start();
  ASSERT_TRUE(started.ok()) << started.message();
  SessionRunner runner;
  ASSERT_TRUE(runner.Connect(stack.imap_port()).ok());
  const ImapStatus login = runner.Run(runner.session.Login(stack.user(), "not-the-password"));
  EXPECT_EQ(login.failure(), ImapFailure::kAuthFailed);
  EXPECT_NE(login.message().find("login refused: NO"), std::string::npos) << login.message();
  // A refusal ends only its command.
  EXPECT_TRUE(runner.Run(runner.session.Login(stack.user(), stack.password())).ok());
}

TEST_F(ImapMailStackTest, PollsWithoutIdleAndCleansUpOnlyAsAllowedWithoutUidplus) {
  MailStackProcess::Options options;
  // Hiding both sends the session down its fallback paths: NOOP instead of IDLE, and a plain
  // EXPUNGE instead of one by UID.
  options.hide_capabilities = {"IDLE", "UIDPLUS"};
  MailStackProcess stack(options);
  const Status started = stack.Start();
  ASSERT_TRUE(started.ok()) << started.message();
  SessionRunner runner;
  ImapSession& session = runner.session;
  ASSERT_TRUE(runner.Connect(stack.imap_port()).ok());
  ASSERT_TRUE(runner.Run(session.Login(stack.user(), stack.password())).ok());
  EXPECT_FALSE(session.HasCapability("IDLE"));
  EXPECT_EQ(runner.Run(session.Idle(Clock::now() + 1s)).status().failure(), ImapFailure::kInvalidArgument);
  // SELECT comes before the mail is sent. A message already counted by SELECT would not be news to
  // the NOOPs that follow.
  ASSERT_TRUE(runner.Run(session.Select("INBOX")).ok());

  std::thread sender = SendLater(stack, "token-poll");
  const ImapResult<bool> news = runner.Run(PollForMail(session, Clock::now() + 20s));
  sender.join();
  ASSERT_TRUE(news.ok()) << news.status().message();
  EXPECT_TRUE(*news);
  const auto fetched = runner.Run(session.FetchHeaderField(1, kProbeHeader));
  ASSERT_TRUE(fetched.ok());
  ASSERT_EQ(fetched->size(), 1u);
  EXPECT_EQ((*fetched)[0].value, "token-poll");

  // Without UIDPLUS the message stays unless a plain EXPUNGE is allowed.
  const std::uint32_t uids[] = {(*fetched)[0].uid};
  // An unchanged count shows that the refused deletion sent nothing at all, not even a command
  // marking the message as deleted.
  const std::size_t lines_before = runner.transcript.sent.size();
  EXPECT_EQ(runner.Run(session.DeleteUids(uids, false)).failure(), ImapFailure::kCleanupUnsupported);
  EXPECT_EQ(runner.transcript.sent.size(), lines_before);
  EXPECT_EQ(runner.Run(session.FetchHeaderField(1, kProbeHeader))->size(), 1u);
  // A plain EXPUNGE removes every message marked as deleted, not just the listed UIDs, so the
  // caller has to allow it.
  ASSERT_TRUE(runner.Run(session.DeleteUids(uids, true)).ok());
  EXPECT_TRUE(runner.transcript.sent.back().ends_with(" EXPUNGE")) << runner.transcript.sent.back();
  EXPECT_TRUE(runner.Run(session.FetchHeaderField(1, kProbeHeader))->empty());
}

TEST_F(ImapMailStackTest, StartTlsAndImplicitTlsVerifyTheServerAgainstTheTestCa) {
  // Declared before the stack so that the certificate files outlive the server using them.
  testing::TempDir dir;
  auto certs = testing::MakeCaSigned(dir.path(), "imap");
  ASSERT_TRUE(certs.ok()) << certs.status().message();
  MailStackProcess::Options options;
  options.cert_file = certs->cert_file;
  options.key_file = certs->key_file;
  MailStackProcess stack(options);
  const Status started = stack.Start();
  ASSERT_TRUE(started.ok()) << started.message();

  config::TLSSettings trusting;
  trusting.ca_file = certs->ca_file;
  auto test_ca = config::NewClientContext(trusting);
  ASSERT_TRUE(test_ca.ok()) << test_ca.status().message();
  // Default settings name no CA file, so this context does not know the test CA, and both cases
  // using it must fail.
  auto system_store = config::NewClientContext(config::TLSSettings{});
  ASSERT_TRUE(system_store.ok());

  struct Case {
    const char* name;
    ImapTls tls;
    std::uint16_t port;
    // Not owned: test_ca and system_store keep the contexts alive beyond the loop.
    boost::asio::ssl::context* context;
    const char* server_name;
    ImapFailure expected;
  };
  const Case cases[] = {
      {"starttls", ImapTls::kStartTls, stack.imap_port(), test_ca->get(), "localhost", ImapFailure::kNone},
      {"implicit", ImapTls::kImplicit, stack.imaps_port(), test_ca->get(), "localhost", ImapFailure::kNone},
      {"starttls, IP name", ImapTls::kStartTls, stack.imap_port(), test_ca->get(), "127.0.0.1", ImapFailure::kNone},
      {"starttls, unknown CA", ImapTls::kStartTls, stack.imap_port(), system_store->get(), "localhost",
       ImapFailure::kTls},
      {"implicit, unknown CA", ImapTls::kImplicit, stack.imaps_port(), system_store->get(), "localhost",
       ImapFailure::kTls},
      {"implicit, other name", ImapTls::kImplicit, stack.imaps_port(), test_ca->get(), "mail.example",
       ImapFailure::kTls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each case, so that a failed handshake affects no later one and
    // transcript.tls holds this case's entries alone.
    SessionRunner runner;
    ImapConnectOptions connect;
    connect.tls = c.tls;
    connect.context = c.context;
    connect.server_name = c.server_name;
    const ImapStatus connected = runner.Connect(c.port, connect);
    EXPECT_EQ(connected.failure(), c.expected) << connected.message();
    if (c.expected != ImapFailure::kNone) {
      EXPECT_NE(connected.message().find("tls: "), std::string::npos) << connected.message();
      continue;
    }
    ASSERT_NE(runner.session.ssl(), nullptr);
    // One entry means one reported handshake, and true means that its event carried an ssl handle.
    EXPECT_EQ(runner.transcript.tls, std::vector<bool>{true});
    // What was offered over plain text is forgotten after the upgrade.
    EXPECT_FALSE(runner.session.HasCapability("STARTTLS"));
    EXPECT_TRUE(runner.session.HasCapability("AUTH=PLAIN"));
    const ImapStatus login = runner.Run(runner.session.Login(stack.user(), stack.password()));
    EXPECT_TRUE(login.ok()) << login.message();
    EXPECT_TRUE(runner.Run(runner.session.Select("INBOX")).ok());
    EXPECT_TRUE(runner.Run(runner.session.Logout()).ok());
  }
}

}  // namespace
}  // namespace mailgauge::probe
