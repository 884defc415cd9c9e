// The queue of login checks with a check of its own that waits at a gate
// the test opens, so what waits where is certain without timing.
#include "http/login_queue.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace mailgauge::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The check: "right" is the one right password; every check waits until
// the gate opens and is recorded.
class Gate {
 public:
  bool Check(const std::string& password) {
    std::unique_lock lock(mutex_);
    checked_.push_back(password);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return password == "right";
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` checks have started.
  bool Started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return checked_.size() >= count; });
  }
  std::vector<std::string> checked() {
    std::lock_guard lock(mutex_);
    return checked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> checked_;
};

class LoginQueueTest : public ::testing::Test {
 protected:
  // Submits a check whose key is its password; its outcome lands in
  // outcomes_[name]. `cancel`, when given, is the client's leaving.
  void Submit(const std::string& name, const std::string& peer, const std::string& password,
              asio::cancellation_signal* cancel = nullptr) {
    auto done = asio::bind_executor(io_, [this, name](CheckOutcome outcome) { outcomes_[name] = outcome; });
    const auto address = asio::ip::make_address(peer);
    if (cancel != nullptr) {
      queue_->Check(password, address, "user", password, asio::bind_cancellation_slot(cancel->slot(), done));
    } else {
      queue_->Check(password, address, "user", password, done);
    }
  }
  // Runs the completions that are due now, or waits for `name`'s. (A loop
  // that ran out of work stays stopped until restarted.)
  void RunReady() {
    io_.restart();
    io_.poll();
  }
  std::optional<CheckOutcome> Await(const std::string& name) {
    io_.restart();
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !outcomes_.contains(name) && std::chrono::steady_clock::now() < until;) {
      io_.run_one_for(10ms);
    }
    return Outcome(name);
  }
  std::optional<CheckOutcome> Outcome(const std::string& name) const {
    auto found = outcomes_.find(name);
    return found == outcomes_.end() ? std::nullopt : std::optional(found->second);
  }

  void Start(LoginQueueLimits limits) {
    queue_.emplace([this](const std::string&, const std::string& password) { return gate_.Check(password); },
                   limits);
  }

  void TearDown() override {
    gate_.Open();
    queue_.reset();
  }

  asio::io_context io_;
  Gate gate_;
  std::map<std::string, CheckOutcome> outcomes_;
  std::optional<LoginQueue> queue_;
};

// Each row is submitted while the first check waits at the gate: a refusal
// comes at once, everything else waits and then gets its result.
TEST_F(LoginQueueTest, EveryPeerHasAShareAndTheQueueABound) {
  Start({.checks = 6, .checks_per_peer = 2, .requests = 8, .requests_per_peer = 3});
  struct Row {
    const char* name;
    const char* peer;
    const char* password;
    std::optional<CheckOutcome> refused;
  };
  const std::vector<Row> rows = {
      {"a1", "192.0.2.1", "right", {}},
      {"a2", "::ffff:192.0.2.1", "a2", {}},  // the same peer, as an IPv6 socket sees it
      {"a3", "192.0.2.1", "a3", CheckOutcome::kPeerShareFull},
      {"a1 again", "192.0.2.1", "right", {}},  // joins a1: no new check
      {"a2 again", "192.0.2.1", "a2", CheckOutcome::kPeerShareFull},  // three requests waiting
      {"b1", "2001:db8::1", "b1", {}},
      {"b2", "2001:db8::2", "b2", {}},                                    // the same /64
      {"b3", "2001:db8::ffff", "b3", CheckOutcome::kPeerShareFull},
      {"c1", "2001:db8:0:1::1", "c1", {}},                                // another /64
      {"c2", "198.51.100.7", "c2", {}},                                   // six checks now
      {"d1", "198.51.100.8", "d1", CheckOutcome::kQueueFull},
      {"d joins", "198.51.100.8", "c2", {}},                              // eight requests now
      {"e joins", "198.51.100.9", "c2", CheckOutcome::kQueueFull},
  };
  for (const Row& row : rows) {
    Submit(row.name, row.peer, row.password);
    if (std::string(row.name) == "a1") {
      ASSERT_TRUE(gate_.Started(1));
    }
  }
  RunReady();
  for (const Row& row : rows) EXPECT_EQ(Outcome(row.name), row.refused) << row.name;
  EXPECT_GE(queue_->RetryAfterSeconds(), 1u);

  gate_.Open();
  for (const Row& row : rows) {
    if (row.refused) continue;
    const bool right = std::string(row.password) == "right";
    EXPECT_EQ(Await(row.name), right ? CheckOutcome::kMatch : CheckOutcome::kNoMatch) << row.name;
  }
  EXPECT_EQ(gate_.checked(), (std::vector<std::string>{"right", "a2", "b1", "b2", "c1", "c2"}));

  // Answered checks give their share back.
  Submit("a4", "192.0.2.1", "a4");
  Submit("a5", "192.0.2.1", "a5");
  EXPECT_EQ(Await("a4"), CheckOutcome::kNoMatch);
  EXPECT_EQ(Await("a5"), CheckOutcome::kNoMatch);
}

// Requests with the same key wait for one check, also one that has started;
// a request whose client leaves is answered at once and, when nobody else
// waits for its check, the check never runs.
TEST_F(LoginQueueTest, SameChecksShareOneRunAndLeavingDropsACheck) {
  Start({});
  asio::cancellation_signal x_leaves, y_leaves, z_leaves;
  Submit("x", "192.0.2.1", "right", &x_leaves);
  ASSERT_TRUE(gate_.Started(1));
  Submit("x from another peer", "192.0.2.2", "right");  // joins the check that runs
  Submit("y", "192.0.2.1", "y", &y_leaves);
  Submit("y from another peer", "192.0.2.3", "y");
  Submit("z", "192.0.2.1", "z", &z_leaves);

  z_leaves.emit(asio::cancellation_type::terminal);
  y_leaves.emit(asio::cancellation_type::terminal);
  x_leaves.emit(asio::cancellation_type::terminal);  // its check runs on for the other peer
  EXPECT_EQ(Await("z"), CheckOutcome::kGone);
  EXPECT_EQ(Await("y"), CheckOutcome::kGone);
  EXPECT_EQ(Await("x"), CheckOutcome::kGone);

  gate_.Open();
  EXPECT_EQ(Await("x from another peer"), CheckOutcome::kMatch);
  EXPECT_EQ(Await("y from another peer"), CheckOutcome::kNoMatch);
  EXPECT_EQ(gate_.checked(), (std::vector<std::string>{"right", "y"}));

  // Leaving after the answer does nothing.
  y_leaves.emit(asio::cancellation_type::terminal);
  RunReady();
}

}  // namespace
}  // namespace mailgauge::http
