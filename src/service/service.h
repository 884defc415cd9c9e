// Work that is not a request: the server's services.
//
// A Service starts when the server starts serving and stops, in reverse
// order, after the listener has ended. A service that cannot start stops
// the start with its error; one that fails later logs the failure and the
// server goes on serving. Services keep their metrics in the process
// registry that the metrics path gathers, and take their time from the
// context's Clock, so that their schedules are tested with a ManualClock.
//
// Thread safety: the server starts and stops every service on the one
// executor of its context, so a service's own state needs no lock unless
// requests touch it too (the limiter's tokens are atomic for that reason).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "metrics/core.h"
#include "service/clock.h"
#include "util/status.h"

namespace mailgauge::service {

// What a service runs on. Everything here outlives every service.
struct ServiceContext {
  boost::asio::any_io_executor executor;
  Clock& clock;
  // The process registry. A service registers its families during Start,
  // before the registry is served; the metrics it registers must outlive
  // the registry's use (keep them in the service).
  metrics::Registry& registry;
};

class Service {
 public:
  virtual ~Service() = default;
  // Names the service in log lines and errors, e.g. "rate limiter".
  virtual std::string_view Name() const = 0;
  // Starts the work on context.executor and returns at once, on that
  // executor's thread. An error means that nothing of the service runs.
  virtual Status Start(const ServiceContext& context) = 0;
  // Ends the work and completes once none of it runs any more. Called once,
  // after a successful Start, on the same executor. The caller may give up
  // waiting (the stop grace is over); the service must then still end
  // without harm when the executor is destroyed.
  virtual boost::asio::awaitable<void> Stop() = 0;
};

// The server's services, in the order they start.
class ServiceList {
 public:
  void Add(std::shared_ptr<Service> service);
  // Starts the services in order. At the first that fails it stops and
  // returns "service <name> failed to start: <its error>"; those started
  // before stay started, for Stop.
  Status Start(const ServiceContext& context);
  // Stops the started services, the last started first, within `grace` of
  // `clock` in all. A service still stopping when the grace is over is logged
  // and left to end with the executor; the next ones are still told to stop.
  boost::asio::awaitable<void> Stop(Clock& clock, Clock::Duration grace);

 private:
  std::vector<std::shared_ptr<Service>> services_;
  std::size_t started_ = 0;
};

// The one coroutine of a service's work: Start spawns it, Stop cancels it
// and waits for its end. Work that ends with an error, or throws, is logged
// as "service <name> failed: <error>"; nothing else happens, so the listener
// and the other services go on. Cancelled work should return OK.
//
// For a service whose work is one coroutine (most scheduled services):
// Service::Start calls Start, Service::Stop is `co_await task.Stop()`.
// Belongs to its service: one executor, no locks.
class ServiceTask {
 public:
  ServiceTask() = default;
  ServiceTask(const ServiceTask&) = delete;
  ServiceTask& operator=(const ServiceTask&) = delete;

  void Start(boost::asio::any_io_executor executor, std::string name, boost::asio::awaitable<Status> work);
  // Completes when the work has ended; at once if it never started or
  // has ended already.
  boost::asio::awaitable<void> Stop();
  bool Running() const { return state_ && state_->running; }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor executor);
    bool running = true;
    boost::asio::steady_timer ended;  // never expires: cancelled when the work ends
  };
  boost::asio::cancellation_signal cancel_;
  std::shared_ptr<State> state_;
};

}  // namespace mailgauge::service
