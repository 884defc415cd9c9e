// The real binary asked to probe hostile SMTP servers. Every attack must
// end by the module's two-second deadline with probe_success 0 and its
// reason on standard error, /healthz must keep answering meanwhile, and
// after the attacks the process must hold no more descriptors than before
// and no memory that grows with what the servers sent.
//
// Prints one line of figures per attack (wall time of the probes, /healthz
// latency, bytes the server got out, resident memory), for the record.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "hostile/smtp_hostile_server.h"
#include "integration/exposition_text.h"
#include "integration/http_get.h"
#include "integration/mailgauge_process.h"

namespace mailgauge::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Attack = HostileSmtpServer::Attack;

constexpr auto kModuleTimeout = 2s;
// How far past the deadline a probe's answer may come on a busy machine.
constexpr auto kAnswerSlack = 2s;
// Probes sent at each attack at once in the measured round.
constexpr int kConcurrentProbes = 16;
// How much resident memory one attack, or all of them, may add. Anything
// that kept what the servers sent would take tens of megabytes per probe
// (a reader without its reply cap: 70 MB for one probe in two seconds).
#ifdef __SANITIZE_ADDRESS__
// The sanitizer's quarantine holds freed memory for a while.
constexpr long kRssGrowthLimitKb = 64 * 1024;
#else
constexpr long kRssGrowthLimitKb = 16 * 1024;
#endif

struct Case {
  const char* name;
  Attack attack;
  const char* module;
  const char* failure;  // what the failure line must contain
};

const Case kCases[] = {
    {"endless line", Attack::kEndlessLine, "plain", "Failed to send EHLO: smtp: too long a line in input stream"},
    {"megabytes of reply", Attack::kEndlessReply, "plain", "Failed to send EHLO: smtp: too long a reply"},
    {"one byte per second", Attack::kTrickle, "plain", "i/o timeout"},
    {"reset mid-reply", Attack::kResetMidReply, "plain", "connection reset by peer"},
    {"garbage after the STARTTLS 220", Attack::kGarbageAfterStartTls, "starttls", "STARTTLS failed: tls: "},
    {"stalled STARTTLS handshake", Attack::kStalledStartTls, "starttls", "STARTTLS failed: i/o timeout"},
    {"stalled implicit TLS handshake", Attack::kSilent, "tls", "TLS connection failed: i/o timeout"},
    {"never greeting", Attack::kSilent, "plain", "i/o timeout"},
};

class HostileSmtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
    const std::string smtp = "      ehlo: probe.test\n      mail_from: probe@example.org\n"
                             "      mail_to: postmaster@example.org\n";
    const std::string timeout = "    timeout: " + std::to_string(kModuleTimeout.count()) + "s\n";
    ASSERT_TRUE(process_.Serve("modules:\n"
                               "  plain:\n    prober: smtp\n" + timeout + "    smtp:\n" + smtp +
                               "  starttls:\n    prober: smtp\n" + timeout + "    smtp:\n      tls: starttls\n" +
                               smtp + "  tls:\n    prober: smtp\n" + timeout + "    smtp:\n      tls: tls\n" + smtp))
        << process_.Stderr();
    port_ = process_.port();
  }

  void TearDown() override {
    if (!ProcessTestsSkipReason().empty()) return;
    EXPECT_EQ(process_.Terminate(), 0);
  }

  // Sends `probes` probes at once at one attack and checks each answer.
  void RunAttack(const Case& c, int probes) {
    SCOPED_TRACE(c.name);
    HostileSmtpServer server(c.attack);
    const ProcessFigures before = process_.Measure();
    const std::size_t lines_before = process_.StderrLines().size();

    std::vector<Clock::duration> elapsed(static_cast<std::size_t>(probes));
    std::vector<HttpAnswer> answers(static_cast<std::size_t>(probes));
    std::atomic<int> running{probes};
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back([&, i] {
        const Clock::time_point start = Clock::now();
        answers[i] = Fetch(port_, std::string("/probe?module=") + c.module + "&target=" + server.Target());
        elapsed[i] = Clock::now() - start;
        --running;
      });
    }
    // The control route keeps answering while the probes are under attack
    // (slowest when a first TLS probe loads the trust store).
    Clock::duration healthz_worst{};
    int healthz_answers = 0;
    while (running > 0) {
      const Clock::time_point start = Clock::now();
      const HttpAnswer health = Fetch(port_, "/healthz");
      healthz_worst = std::max(healthz_worst, Clock::now() - start);
      EXPECT_EQ(health.status, 200);
      ++healthz_answers;
      std::this_thread::sleep_for(50ms);
    }
    for (std::thread& t : clients) t.join();
    const ProcessFigures after = process_.Measure();
    EXPECT_LT(healthz_worst, 1s);
    EXPECT_LT(after.peak_kb - before.rss_kb, kRssGrowthLimitKb);

    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, 200);
      EXPECT_EQ(ParseSamples(answers[i].body)["probe_success"], 0) << answers[i].body;
      EXPECT_LT(elapsed[i], kModuleTimeout + kAnswerSlack);
    }
    const std::vector<std::string> lines = process_.StderrLines();
    ASSERT_EQ(lines.size(), lines_before + answers.size()) << process_.Stderr();
    for (std::size_t i = lines_before; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.failure), std::string::npos) << lines[i];
    }

    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::sort(elapsed.begin(), elapsed.end());
    std::printf(
        "%-32s probes %2d  wall ms median %6.0f max %6.0f  healthz worst ms %5.1f (%d answers)  "
        "server sent %9llu B  RSS KB %6ld -> %6ld (peak %6ld)  fds %d -> %d\n",
        c.name, probes, ms(elapsed[elapsed.size() / 2]), ms(elapsed.back()), ms(healthz_worst), healthz_answers,
        static_cast<unsigned long long>(server.BytesSent()), before.rss_kb, after.rss_kb, after.peak_kb,
        before.descriptors, after.descriptors);
    std::fflush(stdout);
  }

  MailgaugeProcess process_;
  std::uint16_t port_ = 0;
};

TEST_F(HostileSmtpTest, EveryAttackEndsByTheDeadlineAndLeavesNothingBehind) {
  // The first round, one probe per attack, also brings in what a first probe
  // of each kind sets up for good (the TLS contexts, the resolver).
  for (const Case& c : kCases) RunAttack(c, 1);
  const ProcessFigures baseline = process_.Measure();
  for (const Case& c : kCases) RunAttack(c, kConcurrentProbes);

  // Closed connections may take a moment to leave the descriptor table.
  ProcessFigures end = process_.Measure();
  for (int i = 0; i < 40 && end.descriptors > baseline.descriptors; ++i) {
    std::this_thread::sleep_for(50ms);
    end = process_.Measure();
  }
  std::printf("after the attacks: RSS KB %ld -> %ld (peak %ld), descriptors %d -> %d\n", baseline.rss_kb,
              end.rss_kb, end.peak_kb, baseline.descriptors, end.descriptors);
  EXPECT_LE(end.descriptors, baseline.descriptors);
  EXPECT_LT(end.rss_kb - baseline.rss_kb, kRssGrowthLimitKb);
  EXPECT_LT(end.peak_kb - baseline.rss_kb, kRssGrowthLimitKb);
}

}  // namespace
}  // namespace mailgauge::testing
