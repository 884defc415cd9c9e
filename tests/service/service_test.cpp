// The services' start and stop order, their failures, and the hand-moved
// clock their schedules are tested with. No test here sleeps.
#include "service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "log/testing.h"
#include "service/manual_clock.h"

namespace mailgauge::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Runs `coroutine` on `io` and reports whether it has ended.
struct Spawned {
  bool done = false;
};
// The caller and the completion handler share the state, so the result may be dropped or outlive
// the coroutine. The coroutine first runs when the caller polls `io`. An exception is discarded
// and still counts as done.
std::shared_ptr<Spawned> Spawn(asio::io_context& io, asio::awaitable<void> coroutine) {
  auto spawned = std::make_shared<Spawned>();
  asio::co_spawn(io, std::move(coroutine), [spawned](std::exception_ptr) { spawned->done = true; });
  return spawned;
}

TEST(ManualClockTest, WaitsEndWhenTimePassesThemOrWhenCancelled) {
  asio::io_context io;
  ManualClock clock;
  std::vector<std::string> woke;
  // The coroutines reach `clock` and `woke` through this lambda object, so it must outlive them.
  // The name and delay are by-value parameters and live in each coroutine's own frame.
  auto waiter = [&](std::string name, Clock::Duration after) -> asio::awaitable<void> {
    const bool came = co_await clock.WaitUntil(clock.Now() + after);
    woke.push_back(name + (came ? "" : " cancelled"));
  };
  Spawn(io, waiter("3s", 3s));
  Spawn(io, waiter("1s", 1s));
  // A deadline already behind the clock ends the wait without an Advance, and as a normal wake
  // rather than a cancelled one.
  Spawn(io, waiter("past", -1s));
  asio::cancellation_signal cancel;
  asio::co_spawn(io, waiter("10s", 10s), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  EXPECT_THAT(woke, ElementsAre("past"));
  EXPECT_EQ(clock.Waiting(), 3u);

  clock.Advance(5s);  // both due: the earlier wakes first
  io.poll();
  EXPECT_THAT(woke, ElementsAre("past", "1s", "3s"));

  // A spawned coroutine reacts only to terminal cancellation by default. The wait then returns
  // false instead of throwing, so the waiter still records its name.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_THAT(woke, ElementsAre("past", "1s", "3s", "10s cancelled"));
  EXPECT_EQ(clock.Waiting(), 0u);
}

// A service that writes what happens to it into a shared list; its work, if
// any, ticks once a second.
class FakeService final : public Service {
 public:
  // With the defaults a service starts, has no work and stops at once. If both tick failures are
  // set, the throw comes first.
  struct Options {
    Status start{};
    bool ticks = false;
    Status fail_after_first_tick{};
    bool throw_after_first_tick = false;
    bool stop_never_ends = false;
  };
  FakeService(std::string name, std::vector<std::string>& events, Options options)
      : name_(std::move(name)), events_(events), options_(std::move(options)) {}

  std::string_view Name() const override { return name_; }
  Status Start(const ServiceContext& context) override {
    // Written before the failure check, so a failed start shows up in the list too.
    events_.push_back("start " + name_);
    if (!options_.start.ok()) return options_.start;
    clock_ = &context.clock;
    // The first tick is due one second after the start, not at the start itself.
    if (options_.ticks) task_.Start(context.executor, name_, Tick(clock_->Now() + 1s));
    return Status::Ok();
  }
  // "stop" is written before anything is awaited and "stopped" only once the task has ended, so
  // the list tells a service that was asked to stop from one that finished. The task is stopped
  // even if it was never started.
  asio::awaitable<void> Stop() override {
    events_.push_back("stop " + name_);
    // No Advance in these tests reaches this deadline. It needs a Start that got as far as setting
    // the clock.
    if (options_.stop_never_ends) co_await clock_->WaitUntil(Clock::TimePoint::max());
    co_await task_.Stop();
    events_.push_back("stopped " + name_);
  }
  int ticks() const { return ticks_; }
  bool running() const { return task_.Running(); }

 private:
  asio::awaitable<Status> Tick(Clock::TimePoint next);

  std::string name_;
  std::vector<std::string>& events_;
  Options options_;
  Clock* clock_ = nullptr;
  ServiceTask task_;
  int ticks_ = 0;
};

// Ends in one of three ways: a cancelled wait returns OK, the options make it throw, or they make
// it return an error. The next deadline counts from the last one, not from the current time, so
// one Advance of 3 s gives three ticks.
asio::awaitable<Status> FakeService::Tick(Clock::TimePoint next) {
  for (;;) {
    const bool came = co_await clock_->WaitUntil(next);
    if (!came) break;
    ++ticks_;
    if (options_.throw_after_first_tick) throw std::runtime_error("thrown");
    if (!options_.fail_after_first_tick.ok()) co_return options_.fail_after_first_tick;
    next += 1s;
  }
  co_return Status::Ok();
}

// The services hold a reference to `events`, so it is declared before `list` and outlives the
// services the list owns.
struct ServiceListTest : ::testing::Test {
  asio::io_context io;
  ManualClock clock;
  metrics::Registry registry;
  ServiceContext context{io.get_executor(), clock, registry};
  std::vector<std::string> events;
  ServiceList list;

  std::shared_ptr<FakeService> Add(std::string name, FakeService::Options options = {}) {
    auto service = std::make_shared<FakeService>(std::move(name), events, std::move(options));
    list.Add(service);
    return service;
  }
};

TEST_F(ServiceListTest, StartInOrderStopInReverse) {
  auto a = Add("a", {.ticks = true});
  auto b = Add("b", {.ticks = true});
  Add("c");
  ASSERT_TRUE(list.Start(context).ok());
  clock.Advance(1s);
  io.poll();
  EXPECT_EQ(a->ticks(), 1);
  EXPECT_EQ(b->ticks(), 1);

  auto stopped = Spawn(io, list.Stop(clock, 5s));
  io.poll();
  EXPECT_TRUE(stopped->done);
  // Each "stopped" comes before the next "stop", so services are stopped one at a time. No time
  // passes, as none of them uses up the grace.
  EXPECT_THAT(events, ElementsAre("start a", "start b", "start c", "stop c", "stopped c", "stop b", "stopped b",
                                  "stop a", "stopped a"));
  EXPECT_FALSE(a->running());
  EXPECT_EQ(clock.Waiting(), 0u);
}

TEST_F(ServiceListTest, AFailedStartEndsTheStartAndOnlyStartedServicesStop) {
  Add("a", {.ticks = true});
  Add("b", {.start = Status::Error("no such file")});
  Add("c");
  Status started = list.Start(context);
  EXPECT_EQ(started.message(), "service b failed to start: no such file");

  Spawn(io, list.Stop(clock, 5s));
  io.poll();
  // "b" was asked to start but failed, so it gets no stop; "c" was never reached.
  EXPECT_THAT(events, ElementsAre("start a", "start b", "stop a", "stopped a"));
}

TEST_F(ServiceListTest, AServiceThatFailsLaterIsLoggedAndTheOthersGoOn) {
  log::testing::CaptureLines capture;
  auto failing = Add("failing", {.ticks = true, .fail_after_first_tick = Status::Error("disk gone")});
  auto throwing = Add("throwing", {.ticks = true, .throw_after_first_tick = true});
  auto steady = Add("steady", {.ticks = true});
  ASSERT_TRUE(list.Start(context).ok());
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
    io.poll();
  }
  EXPECT_TRUE(capture.Contains("service failing failed: disk gone")) << capture.Text();
  EXPECT_TRUE(capture.Contains("service throwing failed: thrown")) << capture.Text();
  EXPECT_FALSE(failing->running());
  EXPECT_FALSE(throwing->running());
  // The failing service ticks once in three seconds, while the steady one keeps its full count of
  // three.
  EXPECT_EQ(failing->ticks(), 1);
  EXPECT_EQ(steady->ticks(), 3);

  // Two of the three tasks have ended already; stopping them must still complete.
  auto stopped = Spawn(io, list.Stop(clock, 5s));
  io.poll();
  EXPECT_TRUE(stopped->done);
  EXPECT_FALSE(steady->running());
}

TEST_F(ServiceListTest, AStopPastTheGraceIsLeftAndTheNextStillStops) {
  log::testing::CaptureLines capture;
  auto first = Add("first", {.ticks = true});
  // Added last, so it is the first to be stopped and uses up the whole grace: 4 s is not enough, 5
  // s is.
  Add("stuck", {.stop_never_ends = true});
  ASSERT_TRUE(list.Start(context).ok());
  auto stopped = Spawn(io, list.Stop(clock, 5s));
  io.poll();
  EXPECT_FALSE(stopped->done);
  clock.Advance(4s);
  io.poll();
  EXPECT_FALSE(stopped->done);
  clock.Advance(1s);
  io.poll();
  EXPECT_TRUE(stopped->done);
  EXPECT_TRUE(capture.Contains("service stuck did not stop within the stop grace")) << capture.Text();
  // Past the grace the next service is still told to stop, though no longer
  // waited for.
  ASSERT_GE(events.size(), 4u);
  // Only the first four events are fixed; what the two services write after that is left open.
  EXPECT_THAT(std::vector<std::string>(events.begin(), events.begin() + 4),
              ElementsAre("start first", "start stuck", "stop stuck", "stop first"));
  io.poll();
  EXPECT_FALSE(first->running());
}

}  // namespace
}  // namespace mailgauge::service
