/*
 * Keeps a hand-moved time and a list of pending waits, both guarded by one mutex. Wait suspends a
 * coroutine and Add stores its handler; Advance, Cancel or the destructor then takes the waiter
 * out of the list under the lock and passes it to Complete after releasing it. Because removal
 * comes first, a wait completes once, whichever of them reaches it.
 */
#include "service/manual_clock.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mailgauge::service {

namespace asio = boost::asio;
using boost::system::error_code;

ManualClock::ManualClock(TimePoint start) : now_(start) {}

ManualClock::~ManualClock() {
  // Pending waits end as cancelled ones would, so no coroutine is left
  // hanging on a clock that is gone.
  std::vector<WaiterPtr> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(waiters_);
  }
  for (WaiterPtr& w : left) Complete(std::move(w), asio::error::operation_aborted);
}

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::Advance(Duration by) {
  std::vector<WaiterPtr> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    // Due waits move to the front and the rest keep their order. With time at 0s and waits at 5s,
    // 3s and 9s, Advance(5s) takes out 5s and 3s, sorts them to 3s, 5s, and leaves 9s pending.
    auto first_later = std::stable_partition(waiters_.begin(), waiters_.end(),
                                             [&](const WaiterPtr& w) { return w->at <= now_; });
    std::move(waiters_.begin(), first_later, std::back_inserter(due));
    waiters_.erase(waiters_.begin(), first_later);
  }
  std::stable_sort(due.begin(), due.end(), [](const WaiterPtr& a, const WaiterPtr& b) { return a->at < b->at; });
  for (WaiterPtr& w : due) Complete(std::move(w), {});
}

std::size_t ManualClock::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<bool> ManualClock::Wait(TimePoint at) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [this, at, executor](auto handler) { Add(at, executor, Handler(std::move(handler))); }, token);
  co_return !ec;
}

void ManualClock::Add(TimePoint at, asio::any_io_executor executor, Handler handler) {
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(mutex_);
  if (at <= now_) {
    lock.unlock();
    // This wait never enters the list, so it needs no id of its own and no cancellation hook; it
    // still resumes through a post, not inline.
    Complete(std::make_unique<Waiter>(Waiter{at, 0, std::move(executor), std::move(handler)}), {});
    return;
  }
  const std::uint64_t id = next_id_++;
  // The slot belongs to the waiting coroutine and is touched only here, on
  // its thread; a wait that completed before a cancellation arrives is no
  // longer found, so the cancellation then does nothing.
  if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { Cancel(id); });
  waiters_.push_back(std::make_unique<Waiter>(Waiter{at, id, std::move(executor), std::move(handler)}));
}

void ManualClock::Cancel(std::uint64_t id) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const WaiterPtr& w) { return w->id == id; });
  if (it == waiters_.end()) return;
  WaiterPtr waiter = std::move(*it);
  waiters_.erase(it);
  lock.unlock();
  Complete(std::move(waiter), asio::error::operation_aborted);
}

void ManualClock::Complete(WaiterPtr waiter, error_code ec) {
  // The executor is copied out first because the lambda's capture empties `waiter`, and the order
  // in which the arguments of post are evaluated is not fixed.
  asio::any_io_executor executor = waiter->executor;
  asio::post(executor, [waiter = std::move(waiter), ec]() mutable { std::move(waiter->handler)(ec); });
}

}  // namespace mailgauge::service
