// The queue of password checks in front of the one thread that runs them.
//
// A password check (bcrypt) takes tens of milliseconds by design, so a
// stranger who sends wrong logins faster than that could make everyone else
// wait behind them. The queue keeps that in bounds:
// - every peer has a share: a few distinct checks and a few dozen requests
//   waiting at once; past it the peer is refused (kPeerShareFull) and the
//   others keep their room. IPv4 peers are told apart by address, IPv6 peers
//   by their /64, the block one host usually gets;
// - the whole queue has a bound too (kQueueFull);
// - checks that wait at the same time with the same key (the caller makes it
//   from user and password) share one run, and a request joins a run that
//   has already started;
// - a request whose operation is cancelled (its client left) leaves the
//   queue at once and completes with kGone; a check that nobody waits for
//   any more is never run. A run in progress cannot be stopped: its result
//   goes to whoever still waits.
// Checks run oldest first, one at a time.
//
// Thread safety: Check and RetryAfterSeconds may be called from any
// thread at once. A check completes on its handler's associated executor.
// The destructor completes every waiting check with kGone (posted, not run)
// and waits for a run in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

namespace mailgauge::http {

struct LoginQueueLimits {
  std::size_t checks = 64;           // distinct checks waiting or running, for everyone together
  std::size_t checks_per_peer = 4;   // distinct checks one peer waits for
  std::size_t requests = 1024;       // requests waiting, for everyone together
  std::size_t requests_per_peer = 32;  // requests one peer has waiting
};

enum class CheckOutcome {
  kMatch,
  kNoMatch,
  kPeerShareFull,  // refused at once: this peer has its share waiting
  kQueueFull,      // refused at once: the queue as a whole is full
  kGone,           // cancelled before the result came
};

class LoginQueue {
 public:
  // Runs `verify(user, password)` for each check, on a thread of its own.
  using Verify = std::function<bool(const std::string& user, const std::string& password)>;

  explicit LoginQueue(Verify verify, LoginQueueLimits limits = {});
  ~LoginQueue();
  LoginQueue(const LoginQueue&) = delete;
  LoginQueue& operator=(const LoginQueue&) = delete;

  // Checks `user` and `password` for a client at `peer`; `key` stands for
  // the pair (equal keys must mean equal pairs). Completes with
  // void(CheckOutcome), never inline; the password is wiped once used.
  template <class Token>
  auto Check(std::string key, const boost::asio::ip::address& peer, std::string user, std::string password,
             Token&& token) {
    return boost::asio::async_initiate<Token, void(CheckOutcome)>(
        [this](auto handler, std::string key, const boost::asio::ip::address& peer, std::string user,
               std::string password) {
          const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([this, id](boost::asio::cancellation_type) { Cancel(id); });
          }
          auto completion = std::make_unique<CompletionFor<decltype(handler)>>(std::move(handler), slot);
          Enqueue(id, std::move(key), peer, std::move(user), std::move(password), std::move(completion));
        },
        token, std::move(key), peer, std::move(user), std::move(password));
  }

  // Seconds a refused client should wait before it tries again: about the
  // time the checks in the queue now take, at least 1.
  unsigned RetryAfterSeconds() const;

 private:
  // A waiting request's handler, its executor kept busy until it is called.
  struct Completion {
    virtual ~Completion() = default;
    virtual void Post(CheckOutcome outcome) = 0;
  };
  template <class Handler>
  struct CompletionFor final : Completion {
    CompletionFor(Handler h, boost::asio::cancellation_slot s)
        : handler(std::move(h)),
          slot(s),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    void Post(CheckOutcome outcome) override {
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), slot = slot, work = std::move(work),
                                   outcome]() mutable {
        // On the handler's executor, where the slot is also emitted.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(outcome);
      });
    }
    Handler handler;
    boost::asio::cancellation_slot slot;
    decltype(boost::asio::make_work_guard(boost::asio::get_associated_executor(std::declval<Handler&>()))) work;
  };

  struct Waiter {
    std::string peer;
    std::unique_ptr<Completion> completion;
  };
  struct Job {
    std::string key;
    std::string user;
    std::string password;
    bool running = false;
    std::map<std::uint64_t, Waiter> waiters;
    std::map<std::string, std::size_t> peers;  // peer -> its waiters here
  };
  struct Share {
    std::size_t checks = 0;    // jobs this peer waits for
    std::size_t requests = 0;  // waiters of this peer
  };

  void Enqueue(std::uint64_t id, std::string key, const boost::asio::ip::address& peer, std::string user,
               std::string password, std::unique_ptr<Completion> completion);
  void Cancel(std::uint64_t id);
  // Takes waiter `id` out of `job` and its peer's share. Under mutex_.
  std::unique_ptr<Completion> Remove(Job& job, std::uint64_t id);
  void Run();

  const Verify verify_;
  const LoginQueueLimits limits_;
  std::atomic<std::uint64_t> next_id_{1};
  std::atomic<std::int64_t> last_run_us_{0};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::unordered_map<std::string, std::shared_ptr<Job>> jobs_;  // by key, waiting or running
  std::deque<std::shared_ptr<Job>> waiting_;                    // oldest first
  std::unordered_map<std::uint64_t, std::shared_ptr<Job>> job_of_;  // waiter id -> its job
  std::map<std::string, Share> shares_;                          // only peers with something waiting
  std::size_t requests_ = 0;
  std::thread worker_;
};

}  // namespace mailgauge::http
