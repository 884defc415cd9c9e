// Time for scheduled work: the seam between a service's schedule and the
// clock, so that a test moves time by hand (service/manual_clock.h) instead
// of sleeping.
//
// Thread safety: Now may be called from any thread. WaitUntil is a coroutine
// that runs on its caller's executor; it ends early, with false, when the
// caller's coroutine is cancelled (as a service's Stop does), whether the
// cancellation comes before or during the wait.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace mailgauge::service {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;

  // Waits until `at`, at once when it has passed. True when the time came;
  // false when the waiting coroutine was cancelled. Take the result into a
  // variable first: with a co_await in a loop's condition, g++ 12 built a
  // coroutine here whose frame was overwritten before it first ran.
  boost::asio::awaitable<bool> WaitUntil(TimePoint at);

 protected:
  // The wait itself; WaitUntil has checked that no cancellation came first.
  virtual boost::asio::awaitable<bool> Wait(TimePoint at) = 0;
};

// The monotonic clock of the system, with one timer per wait.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

 protected:
  boost::asio::awaitable<bool> Wait(TimePoint at) override;
};

}  // namespace mailgauge::service
