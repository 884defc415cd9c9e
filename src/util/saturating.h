// Time arithmetic that cannot overflow: a deadline made from a configured
// duration (a module time-out, a refill interval) may lie beyond the end of
// the clock, and must then be the end of the clock rather than a point in
// the past. Pure functions; safe from any thread.
#pragma once

#include <chrono>

namespace mailgauge::util {

// `at + by`, held to the clock's range: time_point::max() when the sum lies
// beyond it, time_point::min() when below.
template <class Clock, class Duration>
std::chrono::time_point<Clock, Duration> SaturatingAdd(std::chrono::time_point<Clock, Duration> at, Duration by) {
  using Point = std::chrono::time_point<Clock, Duration>;
  if (by > Duration::zero() && at > Point::max() - by) return Point::max();
  if (by < Duration::zero() && at < Point::min() - by) return Point::min();
  return at + by;
}

}  // namespace mailgauge::util
