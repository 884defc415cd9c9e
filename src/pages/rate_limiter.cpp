// The token bucket: an atomic counter between 0 and the size, refilled by a
// steady_timer on the caller's executor.

#include "pages/rate_limiter.h"

#include <atomic>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/frozen_texts.h"
#include "util/saturating.h"

namespace mailgauge::pages {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class TokenBucket final : public RateLimiter,
                          public std::enable_shared_from_this<TokenBucket> {
 public:
  TokenBucket(asio::any_io_executor executor, Clock::duration interval, std::int64_t size)
      : size_(size), interval_(interval), tokens_(size), ticker_(std::move(executor)) {}

  // Arms the first tick one interval from now. The timer is only ever touched
  // on its executor, so the wait starts there too.
  void Start() {
    // An interval of many centuries (from the command line) puts the tick at
    // the clock's end of time, not in the past.
    Clock::time_point first = util::SaturatingAdd(Clock::now(), interval_);
    asio::post(ticker_.get_executor(), [weak = weak_from_this(), first] {
      if (auto self = weak.lock()) self->WaitUntil(first);
    });
  }

  Status Get() override {
    std::int64_t have = tokens_.load(std::memory_order_relaxed);
    while (have > 0) {
      if (tokens_.compare_exchange_weak(have, have - 1, std::memory_order_acq_rel)) {
        return Status::Ok();
      }
    }
    return Status::Error(std::string(texts::kRateLimited));
  }

  std::int64_t Available() const override { return tokens_.load(std::memory_order_acquire); }

 private:
  // Adds one token unless the bucket is full; a full bucket loses the tick.
  void AddToken() {
    std::int64_t have = tokens_.load(std::memory_order_relaxed);
    while (have < size_) {
      if (tokens_.compare_exchange_weak(have, have + 1, std::memory_order_acq_rel)) return;
    }
  }

  // The pending wait holds only a weak reference: destroying the limiter
  // destroys the timer, which cancels the wait, and the handler then finds
  // nothing to refill.
  void WaitUntil(Clock::time_point at) {
    ticker_.expires_at(at);
    ticker_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Tick();
    });
  }

  void Tick() {
    AddToken();
    // Stay on the grid of the first tick. Ticks that a stalled executor
    // missed are dropped, not delivered in a burst, so a stall never adds
    // more than one token.
    Clock::time_point now = Clock::now();
    Clock::time_point next = util::SaturatingAdd(ticker_.expiry(), interval_);
    if (next <= now) {
      auto missed = (now - next) / interval_ + 1;
      next = util::SaturatingAdd(next, missed * interval_);
    }
    WaitUntil(next);
  }

  const std::int64_t size_;
  const Clock::duration interval_;
  std::atomic<std::int64_t> tokens_;
  asio::steady_timer ticker_;
};

}  // namespace

Result<std::shared_ptr<RateLimiter>> RateLimiter::NewRateLimiter(
    asio::any_io_executor executor, std::chrono::nanoseconds interval, std::int64_t size) {
  if (size <= 0) return Status::Error(std::string(texts::kLimiterSizeInvalid));
  if (interval <= std::chrono::nanoseconds::zero()) return Status::Error(std::string(texts::kLimiterIntervalInvalid));
  auto bucket = std::make_shared<TokenBucket>(std::move(executor),
                                              std::chrono::duration_cast<Clock::duration>(interval),
                                              size);
  bucket->Start();
  return std::shared_ptr<RateLimiter>(std::move(bucket));
}

}  // namespace mailgauge::pages
