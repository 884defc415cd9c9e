// A token bucket shared by every HTTP request.
//
// The bucket starts full. A periodic timer on the given executor adds one
// token per interval while the bucket is below its size (a tick on a full
// bucket is lost); the limiter has no thread of its own. Get never waits.
// The token count is one atomic counter, so a very large size costs nothing
// and two callers never take the same token.
//
// Thread safety: Get and Available may be called from any thread at once.
// The timer runs for the life of the limiter; destroying the last reference
// cancels it, so an io_context with nothing else to do then returns from run().
// A limiter must not outlive the execution context of its executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "util/status.h"

namespace mailgauge::pages {

class RateLimiter {
 public:
  // Fails with "limit must be greater than zero" for size <= 0, then with
  // "invalid limit" for interval <= 0.
  static Result<std::shared_ptr<RateLimiter>> NewRateLimiter(boost::asio::any_io_executor executor,
                                                             std::chrono::nanoseconds interval,
                                                             std::int64_t size);
  virtual ~RateLimiter() = default;
  // Takes one token: OK, or "rate limited" when the bucket is empty.
  virtual Status Get() = 0;
  // Tokens now in the bucket (for tests and diagnostics).
  virtual std::int64_t Available() const = 0;
};

}  // namespace mailgauge::pages
