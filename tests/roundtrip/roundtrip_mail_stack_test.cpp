// The round-trip service against a real Exim delivering over LMTP into a
// real Dovecot (tests/fixtures/mail_stack_process.h), with intervals of a
// second: messages found and deleted by IDLE or by polling, lost and late
// ones, a refused login, a restart with a message in flight, other people's
// and forged messages left alone, and the junk mailbox.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "fixtures/mail_stack_process.h"
#include "fixtures/temp_dir.h"
#include "log/testing.h"
#include "probe/imap_session.h"
#include "probe/probe.h"
#include "probe/target.h"
#include "roundtrip/route_service.h"
#include "service/clock.h"

namespace mailgauge::roundtrip {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::MailStackProcess;
using SteadyClock = std::chrono::steady_clock;

config::Route MakeRoute(const MailStackProcess& stack, const std::string& name) {
  config::Route route;
  route.name = name;
  route.module = "stack";
  route.target = stack.SmtpTarget();
  route.mail_to = stack.Address();
  route.smtp.ehlo = "mailgauge.test";
  route.smtp.mail_from = "probe@example.test";
  route.smtp.mail_to = route.mail_to;
  route.send_timeout = 10s;
  route.imap.target = stack.ImapTarget();
  route.imap.username = stack.user();
  route.imap.password = stack.password();
  route.interval = 1s;
  // Generous: Exim and Dovecot share a busy machine with other tests.
  route.max_wait = 10s;
  route.poll_interval = 200ms;
  route.buckets = config::DefaultDelayBuckets();
  return route;
}

// GCC 12 at -O2 reports the sized operator delete of Asio's coroutine frame
// as a mismatch with the frame's operator new once it inlines the frame's
// destruction here; both are Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The parameters are copies: the coroutine outlives the call that starts it.
asio::awaitable<void> ReadHeaders(std::uint16_t port, std::string user, std::string password, std::string mailbox,
                                  std::optional<std::vector<std::string>>* out) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  probe::ImapSession session(executor, SteadyClock::now() + 10s);
  const probe::ResolvedAddress loopback = *probe::ParseIpLiteral("127.0.0.1");
  const probe::ImapConnectOptions plain;
  std::vector<std::string> values;
  // One co_await per statement: g++ 12 mishandles temporaries of co_await
  // inside a condition.
  probe::ImapStatus status = co_await session.Connect(std::span(&loopback, 1), port, plain);
  if (status.ok()) status = co_await session.Login(user, password);
  if (status.ok()) {
    probe::ImapResult<probe::ImapMailbox> box = co_await session.Select(mailbox);
    status = box.status();
  }
  if (status.ok()) {
    auto fetched = co_await session.FetchHeaderField(1, "X-Mailgauge-Probe");
    if (fetched.ok()) {
      for (const auto& field : *fetched) values.push_back(field.value.value_or(""));
    }
  }
  status = co_await session.Logout();
  *out = std::move(values);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// One service on a loop of the test's own, run in slices until what the
// test waits for is there.
class Harness {
 public:
  Harness(std::vector<config::Route> routes, const std::string& state_dir)
      : service_(std::move(routes), state_dir, prober_) {}
  ~Harness() { Stop(); }

  Status Start() { return service_.Start(service::ServiceContext{io_.get_executor(), clock_, registry_}); }

  bool RunUntil(const std::function<bool()>& done, SteadyClock::duration limit = 20s) {
    const auto until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until) {
      // A loop that ran out of work stays stopped until restarted.
      if (io_.stopped()) io_.restart();
      io_.run_for(20ms);
      if (done()) return true;
    }
    return false;
  }
  void RunFor(SteadyClock::duration time) {
    RunUntil([] { return false; }, time);
  }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    bool done = false;
    asio::co_spawn(io_, service_.Stop(), [&](std::exception_ptr) { done = true; });
    RunUntil([&] { return done; }, 10s);
  }

  // The value of a round-trip metric of route `route` (and `folder` or
  // `step` where given); 0 when there is no such sample.
  double Value(const std::string& name, const std::string& route, const std::string& extra = {}) const {
    const auto families = registry_.Gather();
    if (!families.ok()) return -1;
    for (const auto& family : *families) {
      if (family.name() != name) continue;
      for (const auto& sample : family.samples) {
        bool match = true;
        for (const auto& label : sample.labels) {
          if (label.name == "route" && label.value != route) match = false;
          if ((label.name == "folder" || label.name == "step") && label.value != extra) match = false;
        }
        if (match) return family.type() == metrics::MetricType::kHistogram ? sample.sample_count : sample.value;
      }
    }
    return 0;
  }

  // The X-Mailgauge-Probe values (or "" for none) of every message in
  // `mailbox`, read with a session of the test's own.
  std::vector<std::string> Headers(const MailStackProcess& stack, const std::string& mailbox = "INBOX") {
    std::optional<std::vector<std::string>> out;
    asio::co_spawn(io_, ReadHeaders(stack.imap_port(), stack.user(), stack.password(), mailbox, &out), asio::detached);
    RunUntil([&] { return out.has_value(); }, 15s);
    return out.value_or(std::vector<std::string>{"<no answer>"});
  }

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  service::SteadyClock clock_;
  metrics::Registry registry_;
  probe::Prober prober_;
  RoundTripService service_;
  bool stopped_ = false;
};

class RoundTripStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = MailStackProcess::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
  testing::TempDir state;
};

TEST_F(RoundTripStackTest, DeliveredMessagesAreCountedAndDeletedWithIdleAndByPolling) {
  for (const bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "IDLE" : "polling");
    MailStackProcess::Options options;
    if (!idle) options.hide_capabilities = {"IDLE"};
    MailStackProcess stack(options);
    ASSERT_TRUE(stack.Start().ok());
    testing::TempDir dir;
    log::testing::CaptureLines capture;
    Harness harness({MakeRoute(stack, "local")}, dir.path());
    const Status started = harness.Start();
    ASSERT_TRUE(started.ok()) << started.message();

    ASSERT_TRUE(harness.RunUntil([&] { return harness.Value("mailgauge_roundtrip_received_total", "local", "inbox") >= 2; }))
        << "sent " << harness.Value("mailgauge_roundtrip_sent_total", "local");
    EXPECT_EQ(harness.Value("mailgauge_roundtrip_imap_up", "local"), 1);
    EXPECT_EQ(harness.Value("mailgauge_roundtrip_lost_total", "local"), 0) << capture.Text();
    EXPECT_GE(harness.Value("mailgauge_roundtrip_delay_seconds", "local"), 2);
    const double delay = harness.Value("mailgauge_roundtrip_last_delay_seconds", "local");
    EXPECT_GT(delay, 0);
    EXPECT_LT(delay, 10);
    EXPECT_EQ(harness.Value("mailgauge_roundtrip_interval_seconds", "local"), 1);
    harness.Stop();
    // Every message found was deleted: left are at most those still on
    // their way and the one whose deletion the stop cut short.
    const double received = harness.Value("mailgauge_roundtrip_received_total", "local", "inbox");
    const double sent = harness.Value("mailgauge_roundtrip_sent_total", "local");
    EXPECT_LE(harness.Headers(stack).size(), static_cast<std::size_t>(sent - received) + 1);
  }
}

TEST_F(RoundTripStackTest, LmtpStoppedGivesLostThenLateOnceItIsBack) {
  MailStackProcess stack;
  ASSERT_TRUE(stack.Start().ok());
  ASSERT_TRUE(stack.StopLmtp().ok());
  config::Route route = MakeRoute(stack, "held");
  route.max_wait = 1500ms;
  Harness harness({route}, state.path());
  ASSERT_TRUE(harness.Start().ok());
  ASSERT_TRUE(harness.RunUntil([&] { return harness.Value("mailgauge_roundtrip_lost_total", "held") >= 1; }));
  EXPECT_EQ(harness.Value("mailgauge_roundtrip_received_total", "held", "inbox"), 0);

  ASSERT_TRUE(stack.StartLmtp().ok());
  ASSERT_TRUE(harness.RunUntil([&] { return harness.Value("mailgauge_roundtrip_late_total", "held") >= 1; }, 25s));
  // Late messages are cleaned up like any other.
  harness.RunUntil([&] { return harness.Headers(stack).size() <= 1; }, 5s);
  EXPECT_LE(harness.Headers(stack).size(), 1u);
}

TEST_F(RoundTripStackTest, WrongPasswordKeepsImapDownAndRetriesWithoutSending) {
  MailStackProcess stack;
  ASSERT_TRUE(stack.Start().ok());
  config::Route route = MakeRoute(stack, "badlogin");
  route.imap.password = "wrong-secret-4711";
  log::testing::CaptureLines capture;
  Harness harness({route}, state.path());
  ASSERT_TRUE(harness.Start().ok());
  auto attempts = [&] {
    std::size_t count = 0;
    for (const std::string& line : capture.Lines()) {
      count += line.find("round trip badlogin: mailbox INBOX: imap: login refused") != std::string::npos;
    }
    return count;
  };
  // Dovecot answers each failed login after a longer pause of its own.
  EXPECT_TRUE(harness.RunUntil([&] { return attempts() >= 2; }, 12s)) << capture.Text();
  EXPECT_EQ(harness.Value("mailgauge_roundtrip_imap_up", "badlogin"), 0);
  EXPECT_EQ(harness.Value("mailgauge_roundtrip_sent_total", "badlogin"), 0);
  harness.Stop();
  EXPECT_FALSE(capture.Contains("wrong-secret-4711"));
}

TEST_F(RoundTripStackTest, MessageInFlightAcrossARestartIsStillCounted) {
  MailStackProcess stack;
  ASSERT_TRUE(stack.Start().ok());
  ASSERT_TRUE(stack.StopLmtp().ok());
  config::Route route = MakeRoute(stack, "restart");
  route.max_wait = 60s;
  {
    Harness before({route}, state.path());
    ASSERT_TRUE(before.Start().ok());
    ASSERT_TRUE(before.RunUntil([&] { return before.Value("mailgauge_roundtrip_sent_total", "restart") >= 1; }));
  }
  ASSERT_TRUE(stack.StartLmtp().ok());
  // The new instance sends rarely: what it finds was sent before the restart.
  route.interval = 1h;
  Harness after({route}, state.path());
  ASSERT_TRUE(after.Start().ok());
  EXPECT_GE(after.Value("mailgauge_roundtrip_in_flight", "restart"), 1);
  ASSERT_TRUE(after.RunUntil([&] {
    return after.Value("mailgauge_roundtrip_received_total", "restart", "inbox") >
           after.Value("mailgauge_roundtrip_sent_total", "restart");
  }, 25s));
  EXPECT_EQ(after.Value("mailgauge_roundtrip_lost_total", "restart"), 0);
}

TEST_F(RoundTripStackTest, ForeignAndForgedMessagesAreLeftAloneAndJunkCountsAsJunk) {
  MailStackProcess stack;
  ASSERT_TRUE(stack.Start().ok());
  // Someone else's message, and one whose token looks like ours but was
  // made under another key.
  const std::string forged = "local.1700000000000.0011223344556677.00112233445566778899aabbccddeeff";
  ASSERT_TRUE(testing::SendProbeMail(stack.smtp_port(), stack.Address(), "someone-elses-check").ok());
  ASSERT_TRUE(testing::SendProbeMail(stack.smtp_port(), stack.Address(), forged).ok());

  config::Route inbox = MakeRoute(stack, "local");
  config::Route junk = MakeRoute(stack, "spam");
  junk.mail_to = junk.smtp.mail_to = stack.JunkAddress();
  junk.imap.junk_mailbox = "Junk";
  Harness harness({inbox, junk}, state.path());
  ASSERT_TRUE(harness.Start().ok());
  ASSERT_TRUE(harness.RunUntil([&] {
    return harness.Value("mailgauge_roundtrip_received_total", "local", "inbox") >= 2 &&
           harness.Value("mailgauge_roundtrip_received_total", "spam", "junk") >= 1;
  }));
  EXPECT_EQ(harness.Value("mailgauge_roundtrip_received_total", "spam", "inbox"), 0);
  EXPECT_EQ(harness.Value("mailgauge_roundtrip_imap_up", "spam"), 1);
  harness.Stop();

  const std::vector<std::string> left = harness.Headers(stack);
  EXPECT_NE(std::find(left.begin(), left.end(), "someone-elses-check"), left.end());
  EXPECT_NE(std::find(left.begin(), left.end(), forged), left.end());
  EXPECT_EQ(harness.Value("mailgauge_roundtrip_cleanup_failures_total", "local"), 0);
}

}  // namespace
}  // namespace mailgauge::roundtrip
