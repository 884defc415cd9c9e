// A clock for tests of schedules: time moves only when the test says so, and
// waits that come due then complete, so a test of a once-an-hour refill takes
// no time at all.
//
// Typical use, with the service's executor an io_context of the test:
//
//   service::ManualClock clock;
//   ... start the service with `clock` ...
//   clock.Advance(1s);
//   io.poll();  // the waits that came due resume here
//
// Thread safety: every member may be called from any thread. Waits resume
// on their own coroutine's executor, never inside Advance. The clock must be
// destroyed before the executors of waits still pending (declare it after
// the io_context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include "service/clock.h"

namespace mailgauge::service {

class ManualClock final : public Clock {
 public:
  // Starts well after the clock's epoch, so that "now minus a little" is an
  // ordinary time.
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::hours(24)));
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint Now() const override;
  // Moves the time forward by `by` and completes every wait now due, the
  // earliest first.
  void Advance(Duration by);
  // Waits not yet completed.
  std::size_t Waiting() const;

 protected:
  boost::asio::awaitable<bool> Wait(TimePoint at) override;

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    TimePoint at;
    std::uint64_t id;
    boost::asio::any_io_executor executor;
    Handler handler;
  };
  // Waiters are held by pointer and their handlers only ever move-constructed:
  // assigning one handler to another would wrap it in itself.
  using WaiterPtr = std::unique_ptr<Waiter>;
  void Add(TimePoint at, boost::asio::any_io_executor executor, Handler handler);
  void Cancel(std::uint64_t id);
  static void Complete(WaiterPtr waiter, boost::system::error_code ec);

  mutable std::mutex mutex_;
  TimePoint now_;
  std::uint64_t next_id_ = 0;
  std::vector<WaiterPtr> waiters_;
};

}  // namespace mailgauge::service
