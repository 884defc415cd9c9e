#include "service/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mailgauge::service {

namespace asio = boost::asio;

asio::awaitable<bool> Clock::WaitUntil(TimePoint at) {
  // A cancellation that came while the caller was not waiting (its last wait
  // had completed but not yet resumed it) has nothing left to cancel: it
  // would be lost, and this wait would never end.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  co_return co_await Wait(at);
}

asio::awaitable<bool> SteadyClock::Wait(TimePoint at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace mailgauge::service
