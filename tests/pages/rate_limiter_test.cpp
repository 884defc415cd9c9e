/*
 * Exercises a token bucket whose refills come from a timer on an io_context. Tests that need a
 * fixed number of tokens use a long interval and never run the context, so the count can only
 * fall. The refill and lifetime tests run the context themselves, within time limits that keep a
 * failure from hanging. The last two take tokens from several threads, first without refills and
 * then against a running timer.
 */
#include "pages/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace mailgauge::pages {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A function that returns a value cannot use ASSERT, so a failed creation is recorded here and
// handed back as null; callers then end their own test with ASSERT_TRUE.
std::shared_ptr<RateLimiter> MustCreate(asio::io_context& io, std::chrono::nanoseconds interval,
                                        std::int64_t size) {
  auto limiter = RateLimiter::NewRateLimiter(io.get_executor(), interval, size);
  EXPECT_TRUE(limiter.ok()) << limiter.status().message();
  return limiter.ok() ? *limiter : nullptr;
}

TEST(RateLimiterTest, CreationErrors) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    const char* want;
  };
  // The size is checked before the interval.
  const Case cases[] = {
      {0ns, 0, "limit must be greater than zero"},
      {1s, 0, "limit must be greater than zero"},
      {1s, -5, "limit must be greater than zero"},
      {-1s, -1, "limit must be greater than zero"},
      {0ns, 3, "invalid limit"},
      {-1ns, 3, "invalid limit"},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    auto limiter = RateLimiter::NewRateLimiter(io.get_executor(), c.interval, c.size);
    ASSERT_FALSE(limiter.ok());
    EXPECT_EQ(limiter.status().message(), c.want) << c.interval.count() << " " << c.size;
  }
}

TEST(RateLimiterTest, StartsFullAndRefusesWhenEmpty) {
  asio::io_context io;
  auto limiter = MustCreate(io, 1h, 3);
  ASSERT_TRUE(limiter);
  EXPECT_EQ(limiter->Available(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->Get().ok()) << i;
  for (int i = 0; i < 2; ++i) {
    Status s = limiter->Get();
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "rate limited");
  }
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiterTest, TimerRefillsUpToTheSizeOnly) {
  asio::io_context io;
  auto limiter = MustCreate(io, 2ms, 2);
  ASSERT_TRUE(limiter);
  ASSERT_TRUE(limiter->Get().ok());
  ASSERT_TRUE(limiter->Get().ok());
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Handles at most one event per turn, so the loop ends soon after the second token returns. The
  // 10 s deadline turns a timer that never refills into a failed check instead of an endless loop.
  while (limiter->Available() < 2 && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(100ms);
  }
  EXPECT_EQ(limiter->Available(), 2);
  // Many more ticks on a full bucket add nothing.
  io.run_for(50ms);
  // 50 ms leaves room for about 25 ticks of 2 ms. The three takes below confirm that the reported
  // count is also what can be taken.
  EXPECT_EQ(limiter->Available(), 2);
  EXPECT_TRUE(limiter->Get().ok());
  EXPECT_TRUE(limiter->Get().ok());
  EXPECT_FALSE(limiter->Get().ok());
}

TEST(RateLimiterTest, HugeSizeCostsNothing) {
  asio::io_context io;
  // Fits a signed 64-bit count, but a bucket that stored something for each token could not be
  // built at this size.
  constexpr std::int64_t kHuge = 1'000'000'000'000'000'000;
  auto limiter = MustCreate(io, 1s, kHuge);
  ASSERT_TRUE(limiter);
  EXPECT_EQ(limiter->Available(), kHuge);
  EXPECT_TRUE(limiter->Get().ok());
  EXPECT_EQ(limiter->Available(), kHuge - 1);
}

TEST(RateLimiterTest, DestroyingTheLimiterStopsItsTimer) {
  // The second interval is the largest the type can hold; added to a clock reading past the epoch
  // it would overflow, so arming the timer has to cope with that.
  for (std::chrono::nanoseconds interval : {std::chrono::nanoseconds(1h), std::chrono::nanoseconds::max()}) {
    asio::io_context io;
    auto limiter = MustCreate(io, interval, 1);
    io.run_for(10ms);  // the first wait is armed
    // Drops the test's own reference. A pending wait that kept the limiter alive, or was not
    // cancelled, would leave work in the context.
    limiter.reset();
    // Clears a stopped state, in which the next run would return at once and the check would pass
    // without proving anything.
    io.restart();
    auto started = std::chrono::steady_clock::now();
    io.run_for(30s);  // returns at once: no work is left
    // 10 s lies well between an immediate return and the 30 s that a leftover wait would take,
    // which leaves slack for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST(RateLimiterTest, ConcurrentTakesNeverExceedTheTokens) {
  constexpr std::int64_t kSize = 5000;
  // 8 * 1000 attempts against 5000 tokens: demand exceeds supply, so the total granted must be
  // exactly the bucket size, neither more from a race nor fewer from a lost token.
  constexpr int kThreads = 8, kAttemptsEach = 1000;
  asio::io_context io;
  auto limiter = MustCreate(io, 1h, kSize);
  ASSERT_TRUE(limiter);
  std::atomic<std::int64_t> granted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads spin until the flag is set, so that early ones do not finish before the later
    // ones exist.
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kAttemptsEach; ++i) {
        if (limiter->Get().ok()) granted.fetch_add(1);
      }
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), kSize);
  EXPECT_EQ(limiter->Available(), 0);
}

TEST(RateLimiterTest, TakesRaceRefillsWithinBounds) {
  // The timer thread adds while others take; the count stays within 0..size
  // and no more tokens go out than the bucket held plus the ticks.
  constexpr std::int64_t kSize = 4;
  asio::io_context io;
  auto limiter = MustCreate(io, 100us, kSize);
  ASSERT_TRUE(limiter);
  auto started = std::chrono::steady_clock::now();
  // Runs 50 ms longer than the takers do, so refills go on for as long as tokens are being taken.
  std::thread timer_thread([&] { io.run_for(300ms); });
  std::atomic<std::int64_t> granted{0};
  // The takers only record a bad count here; it is checked once, after they have been joined.
  std::atomic<bool> out_of_range{false};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      while (std::chrono::steady_clock::now() - started < 250ms) {
        if (limiter->Get().ok()) granted.fetch_add(1);
        std::int64_t n = limiter->Available();
        if (n < 0 || n > kSize) out_of_range.store(true);
      }
    });
  }
  for (auto& t : takers) t.join();
  timer_thread.join();
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(out_of_range.load());
  EXPECT_GT(granted.load(), kSize) << "the timer refilled while requests took tokens";
  // The bound is the full bucket plus one token per 100 us, and one more for a tick already under
  // way when the clock was read. At 300 ms that is 4 + 3000 + 1 = 3005. The elapsed time is read
  // after the joins, so it covers every take.
  EXPECT_LE(granted.load(), kSize + elapsed / 100us + 1);
}

}  // namespace
}  // namespace mailgauge::pages
