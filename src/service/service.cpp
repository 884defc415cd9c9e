/*
 * Starts services one after another, stops them in reverse under one shared deadline, and runs a
 * service's coroutine as a cancellable task. ServiceList keeps a count that Start raises and Stop
 * lowers, so Stop reaches just the services whose Start succeeded. A ServiceTask shares a State
 * with its completion handler, which marks the work as ended and wakes a Stop that waits for it.
 */
#include "service/service.h"

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "util/saturating.h"

namespace mailgauge::service {

namespace asio = boost::asio;

void ServiceList::Add(std::shared_ptr<Service> service) { services_.push_back(std::move(service)); }

Status ServiceList::Start(const ServiceContext& context) {
  // The count moves on after a success alone: if the third of four services fails, started_ stays
  // 2, and Stop then ends the second and the first.
  for (; started_ < services_.size(); ++started_) {
    Service& service = *services_[started_];
    if (Status started = service.Start(context); !started.ok()) {
      return Status::Error("service " + std::string(service.Name()) + " failed to start: " + started.message());
    }
  }
  return Status::Ok();
}

asio::awaitable<void> ServiceList::Stop(Clock& clock, Clock::Duration grace) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline serves the whole list: with a grace of 10 s, a service that takes 7 s to stop
  // leaves 3 s for the rest.
  const Clock::TimePoint deadline = util::SaturatingAdd(clock.Now(), grace);
  for (; started_ > 0; --started_) {
    Service& service = *services_[started_ - 1];
    // Stop tells the service at once and then waits; past the deadline the
    // wait is given up at once, but the service has still been told.
    std::variant<std::monostate, bool> ended = co_await (service.Stop() || clock.WaitUntil(deadline));
    // Index 1 means the clock's wait finished first; index 0 means Stop did.
    if (ended.index() == 1) log::Warning("service {} did not stop within the stop grace", service.Name());
  }
}

ServiceTask::State::State(asio::any_io_executor executor)
    : ended(std::move(executor), asio::steady_timer::time_point::max()) {}

namespace {

// Runs the work with exceptions on cancellation turned off, so that the work
// sees a cancelled wait as a value and can end in order.
asio::awaitable<Status> Guarded(asio::awaitable<Status> work) {
  // The setting belongs to the whole chain of awaited coroutines, so it also holds inside `work`.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await std::move(work);
}

}  // namespace

void ServiceTask::Start(asio::any_io_executor executor, std::string name, asio::awaitable<Status> work) {
  state_ = std::make_shared<State>(executor);
  asio::co_spawn(executor, Guarded(std::move(work)),
                 asio::bind_cancellation_slot(
                     cancel_.slot(), [state = state_, name = std::move(name)](std::exception_ptr failure, Status outcome) {
                       if (failure) {
                         std::string what = "an unexpected exception";
                         try {
                           std::rethrow_exception(failure);
                         } catch (const std::exception& e) {
                           what = e.what();
                         } catch (...) {
                         }
                         log::Error("service {} failed: {}", name, what);
                       } else if (!outcome.ok()) {
                         log::Error("service {} failed: {}", name, outcome.message());
                       }
                       // Cleared before the cancel, because cancelling wakes only waits already
                       // pending; a Stop that comes later must see from the flag that nothing is
                       // left to wait for.
                       state->running = false;
                       state->ended.cancel();
                     }));
}

asio::awaitable<void> ServiceTask::Stop() {
  if (!Running()) co_return;
  // A reference of its own keeps the timer alive in this frame for the length of the wait.
  std::shared_ptr<State> state = state_;
  cancel_.emit(asio::cancellation_type::terminal);
  // Checked again because, if the work ended during the emit, the timer's cancel is already past
  // and a wait begun now would never finish. The cancelled wait is the normal wake-up, so as_tuple
  // takes its error as a value instead of an exception.
  if (state->running) co_await state->ended.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace mailgauge::service
