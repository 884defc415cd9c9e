// The small fixed pages of the HTTP front end and the request limiter:
// landing page and icon, health answer, configuration page, token bucket.
//
// Pages are pure: they build bytes; the HTTP layer writes them. The landing
// page is rendered once at set-up and then only read, so it may be served
// from any thread. The RateLimiter is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.h"
#include "util/status.h"

namespace mailgauge::pages {

struct LandingPageLinks {
  std::string address;
  std::string text;
};

// The rendered landing page, built once.
class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landing_page_(std::move(page)) {}
  const std::string& Page() const { return landing_page_; }

 private:
  std::string landing_page_;
};

// Renders the landing page template; an empty `css` selects the built-in
// style sheet.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links, std::string version);

// The built-in icon: a 4286-byte Windows icon file, one 32x32 32-bit image.
const std::string& FaviconBytes();

// The health answer body: one JSON line ending in a line feed.
std::string HealthzBody(std::string_view name);

// The configuration page for `config` (caller holds the store's read lock).
std::string RenderConfigPage(const config::Config& config);

// A token bucket shared by every request. Starts full; a timer on `executor`
// adds one token per interval while below the size; Get never waits.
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
