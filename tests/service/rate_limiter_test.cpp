#include "service/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "service/manual_clock.h"

namespace mailgauge::service {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::shared_ptr<RateLimiter> MustCreate(std::chrono::nanoseconds interval, std::int64_t size) {
  auto limiter = RateLimiter::NewRateLimiter(interval, size);
  EXPECT_TRUE(limiter.ok()) << limiter.status().message();
  return limiter.ok() ? *limiter : nullptr;
}

// A limiter started as the server starts it, on a clock the test moves.
struct Refilling {
  Refilling(std::chrono::nanoseconds interval, std::int64_t size) : limiter(MustCreate(interval, size)) {
    if (limiter) {
      EXPECT_TRUE(limiter->Start(context).ok());
    }
  }
  ~Refilling() {
    if (limiter) asio::co_spawn(io, limiter->Stop(), asio::detached);
    io.poll();
  }
  // Moves the clock in steps of `step`, letting the refill run after each.
  void Pass(Clock::Duration total, Clock::Duration step) {
    for (Clock::Duration passed{}; passed < total; passed += step) {
      clock.Advance(step);
      io.poll();
    }
  }
  void Take(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(limiter->Get().ok()) << i;
  }

  asio::io_context io;
  ManualClock clock;
  metrics::Registry registry;
  ServiceContext context{io.get_executor(), clock, registry};
  std::shared_ptr<RateLimiter> limiter;
};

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
  for (const Case& c : cases) {
    auto limiter = RateLimiter::NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(limiter.ok());
    EXPECT_EQ(limiter.status().message(), c.want) << c.interval.count() << " " << c.size;
  }
}

TEST(RateLimiterTest, StartsFullAndRefusesWhenEmpty) {
  auto limiter = MustCreate(1h, 3);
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

TEST(RateLimiterTest, RefillsOneTokenPerIntervalUpToTheSizeOnly) {
  Refilling r(1s, 2);
  ASSERT_TRUE(r.limiter);
  r.Take(2);
  r.Pass(999ms, 999ms);
  EXPECT_EQ(r.limiter->Available(), 0);
  r.Pass(1ms, 1ms);
  EXPECT_EQ(r.limiter->Available(), 1);
  r.Pass(1s, 1s);
  EXPECT_EQ(r.limiter->Available(), 2);
  // Many more ticks on a full bucket add nothing.
  r.Pass(10s, 1s);
  EXPECT_EQ(r.limiter->Available(), 2);
  r.Take(2);
  EXPECT_FALSE(r.limiter->Get().ok());
}

TEST(RateLimiterTest, AStalledLoopGetsOneTokenNotABurstAndStaysOnTheGrid) {
  Refilling r(1s, 5);
  ASSERT_TRUE(r.limiter);
  r.Take(5);
  r.clock.Advance(10s);  // ten ticks due while the loop does not run
  r.io.poll();
  EXPECT_EQ(r.limiter->Available(), 1);
  r.Pass(999ms, 999ms);
  EXPECT_EQ(r.limiter->Available(), 1);
  r.Pass(1ms, 1ms);  // 11 s after the start: the next tick of the grid
  EXPECT_EQ(r.limiter->Available(), 2);
}

TEST(RateLimiterTest, HugeSizeCostsNothing) {
  constexpr std::int64_t kHuge = 1'000'000'000'000'000'000;
  auto limiter = MustCreate(1s, kHuge);
  ASSERT_TRUE(limiter);
  EXPECT_EQ(limiter->Available(), kHuge);
  EXPECT_TRUE(limiter->Get().ok());
  EXPECT_EQ(limiter->Available(), kHuge - 1);
}

TEST(RateLimiterTest, StopEndsTheRefill) {
  for (std::chrono::nanoseconds interval : {std::chrono::nanoseconds(1h), std::chrono::nanoseconds::max()}) {
    SCOPED_TRACE(interval.count());
    // On the real clock: with the refill stopped the loop has no work left,
    // so run() returns at once instead of waiting for the next tick.
    asio::io_context io;
    SteadyClock clock;
    metrics::Registry registry;
    auto limiter = MustCreate(interval, 1);
    ASSERT_TRUE(limiter->Start({io.get_executor(), clock, registry}).ok());
    io.poll();
    bool stopped = false;
    asio::co_spawn(io, limiter->Stop(), [&](std::exception_ptr) { stopped = true; });
    const auto started = std::chrono::steady_clock::now();
    io.run();
    EXPECT_TRUE(stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }

  Refilling r(1s, 1);
  r.Take(1);
  asio::co_spawn(r.io, r.limiter->Stop(), asio::detached);
  r.io.poll();
  EXPECT_EQ(r.clock.Waiting(), 0u);
  r.Pass(5s, 1s);
  EXPECT_EQ(r.limiter->Available(), 0);
}

TEST(RateLimiterTest, ConcurrentTakesNeverExceedTheTokens) {
  constexpr std::int64_t kSize = 5000;
  constexpr int kThreads = 8, kAttemptsEach = 1000;
  auto limiter = MustCreate(1h, kSize);
  ASSERT_TRUE(limiter);
  std::atomic<std::int64_t> granted{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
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
  // The refill runs on its own thread while others take; the count stays
  // within 0..size and no more tokens go out than the bucket held plus the
  // ticks.
  constexpr std::int64_t kSize = 4;
  constexpr int kTicks = 3000;
  Refilling r(1ms, kSize);
  ASSERT_TRUE(r.limiter);
  std::atomic<bool> ticking{true};
  std::thread refill([&] {
    r.Pass(kTicks * 1ms, 1ms);
    ticking = false;
  });
  std::atomic<std::int64_t> granted{0};
  std::atomic<bool> out_of_range{false};
  std::vector<std::thread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      while (ticking) {
        if (r.limiter->Get().ok()) granted.fetch_add(1);
        std::int64_t n = r.limiter->Available();
        if (n < 0 || n > kSize) out_of_range.store(true);
      }
    });
  }
  for (auto& t : takers) t.join();
  refill.join();
  EXPECT_FALSE(out_of_range.load());
  EXPECT_GT(granted.load(), kSize) << "the refill added tokens while requests took them";
  EXPECT_LE(granted.load(), kSize + kTicks);
}

}  // namespace
}  // namespace mailgauge::service
