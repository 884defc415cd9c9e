// A token bucket shared by every HTTP request, and the service that refills
// it.
//
// The bucket starts full. Once started as a service, it gains one token per
// interval of its clock while below its size (a tick on a full bucket is
// lost, and so are ticks that a stalled event loop missed: a stall never
// adds more than one token). Get never waits. The token count is one atomic
// counter, so a very large size costs nothing and two callers never take the
// same token.
//
// Thread safety: Get and Available may be called from any thread at once;
// Start and Stop are the server's (see service.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "service/service.h"
#include "util/status.h"

namespace mailgauge::service {

class RateLimiter final : public Service {
 public:
  // Fails with "limit must be greater than zero" for size <= 0, then with
  // "invalid limit" for interval <= 0.
  static Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval, std::int64_t size);
  RateLimiter(Clock::Duration interval, std::int64_t size);  // use NewRateLimiter

  // Takes one token: OK, or "rate limited" when the bucket is empty.
  Status Get();
  // Tokens now in the bucket (for tests and diagnostics).
  std::int64_t Available() const { return tokens_.load(std::memory_order_acquire); }

  std::string_view Name() const override { return "rate limiter"; }
  // Starts the refill: the first token one interval from now.
  Status Start(const ServiceContext& context) override;
  boost::asio::awaitable<void> Stop() override;

 private:
  void AddToken();
  boost::asio::awaitable<Status> Refill(Clock& clock, Clock::TimePoint next);

  const std::int64_t size_;
  const Clock::Duration interval_;
  std::atomic<std::int64_t> tokens_;
  ServiceTask refill_;
};

}  // namespace mailgauge::service
