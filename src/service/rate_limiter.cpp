#include "service/rate_limiter.h"

#include "util/frozen_texts.h"
#include "util/saturating.h"

namespace mailgauge::service {

namespace asio = boost::asio;

Result<std::shared_ptr<RateLimiter>> RateLimiter::NewRateLimiter(std::chrono::nanoseconds interval,
                                                                 std::int64_t size) {
  if (size <= 0) return Status::Error(std::string(texts::kLimiterSizeInvalid));
  if (interval <= std::chrono::nanoseconds::zero()) return Status::Error(std::string(texts::kLimiterIntervalInvalid));
  return std::make_shared<RateLimiter>(std::chrono::duration_cast<Clock::Duration>(interval), size);
}

RateLimiter::RateLimiter(Clock::Duration interval, std::int64_t size)
    : size_(size), interval_(interval), tokens_(size) {}

Status RateLimiter::Get() {
  std::int64_t have = tokens_.load(std::memory_order_relaxed);
  while (have > 0) {
    if (tokens_.compare_exchange_weak(have, have - 1, std::memory_order_acq_rel)) return Status::Ok();
  }
  return Status::Error(std::string(texts::kRateLimited));
}

// Adds one token unless the bucket is full; a full bucket loses the tick.
void RateLimiter::AddToken() {
  std::int64_t have = tokens_.load(std::memory_order_relaxed);
  while (have < size_) {
    if (tokens_.compare_exchange_weak(have, have + 1, std::memory_order_acq_rel)) return;
  }
}

Status RateLimiter::Start(const ServiceContext& context) {
  // An interval of many centuries (from the command line) puts the tick at
  // the clock's end of time, not in the past.
  const Clock::TimePoint first = util::SaturatingAdd(context.clock.Now(), interval_);
  refill_.Start(context.executor, std::string(Name()), Refill(context.clock, first));
  return Status::Ok();
}

asio::awaitable<void> RateLimiter::Stop() { co_await refill_.Stop(); }

asio::awaitable<Status> RateLimiter::Refill(Clock& clock, Clock::TimePoint next) {
  for (;;) {
    const bool due = co_await clock.WaitUntil(next);
    if (!due) break;
    AddToken();
    // Stay on the grid of the first tick. Ticks that a stalled loop missed
    // are dropped, not delivered in a burst.
    const Clock::TimePoint now = clock.Now();
    next = util::SaturatingAdd(next, interval_);
    if (next <= now) {
      const auto missed = (now - next) / interval_ + 1;
      next = util::SaturatingAdd(next, missed * interval_);
    }
  }
  co_return Status::Ok();
}

}  // namespace mailgauge::service
