/*
 * Runs password checks one at a time on a worker thread, so that callers never wait for one.
 * Requests with an equal key share one job: Enqueue starts or joins it, Run performs it, and each
 * waiter's completion gets the outcome. The tables of jobs, waiters and per-peer shares change
 * together under one mutex, which is released during the check and before any completion is
 * posted.
 */
#include "http/login_queue.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <openssl/crypto.h>

namespace mailgauge::http {
namespace {

void Wipe(std::string& secret) {
  // Clearing alone would leave the bytes in memory, and a plain overwrite might be optimised away.
  // The wipe comes first because it needs the size.
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// The part of an address that tells one peer from another: the IPv4
// address, or the /64 of an IPv6 one, which a single host usually owns
// whole.
std::string PeerOf(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    auto bytes = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  auto bytes = v6.to_bytes();
  return std::string(bytes.begin(), bytes.begin() + 8);
}

}  // namespace

// The worker may enter Run at once, so every member Run uses must be initialised before worker_.
LoginQueue::LoginQueue(Verify verify, LoginQueueLimits limits)
    : verify_(std::move(verify)), limits_(limits), worker_([this] { Run(); }) {}

// Completions are collected under the lock but posted after the join. A check already under way is
// not interrupted, so destruction waits for it to finish.
LoginQueue::~LoginQueue() {
  std::vector<std::unique_ptr<Completion>> gone;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, job] : jobs_) {
      for (auto& [id, waiter] : job->waiters) gone.push_back(std::move(waiter.completion));
      if (!job->running) Wipe(job->password);  // the worker wipes its own
    }
  }
  wake_.notify_all();
  worker_.join();
  for (auto& completion : gone) completion->Post(CheckOutcome::kGone);
}

void LoginQueue::Enqueue(std::uint64_t id, std::string key, const boost::asio::ip::address& address, std::string user,
                         std::string password, std::unique_ptr<Completion> completion) {
  std::string peer = PeerOf(address);
  std::optional<CheckOutcome> refusal;
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(key);
    const bool new_job = found == jobs_.end();
    auto share = shares_.find(peer);
    const std::size_t peer_checks = share == shares_.end() ? 0 : share->second.checks;
    const std::size_t peer_requests = share == shares_.end() ? 0 : share->second.requests;
    // Joining a check this peer already waits for costs no further check, only a request. A peer
    // at its check limit can therefore still repeat a pending login.
    const bool peer_new_here = new_job || !found->second->peers.contains(peer);
    if (stopping_) {
      refusal = CheckOutcome::kGone;
    } else if (peer_requests >= limits_.requests_per_peer ||
               (peer_new_here && peer_checks >= limits_.checks_per_peer)) {
      refusal = CheckOutcome::kPeerShareFull;
    } else if (requests_ >= limits_.requests || (new_job && jobs_.size() >= limits_.checks)) {
      refusal = CheckOutcome::kQueueFull;
    } else {
      std::shared_ptr<Job> job;
      if (new_job) {
        job = std::make_shared<Job>();
        job->key = key;
        job->user = std::move(user);
        job->password = std::move(password);
        jobs_.emplace(std::move(key), job);
        waiting_.push_back(job);
      } else {
        job = found->second;
      }
      Share& mine = shares_[peer];
      // Counts a job once per peer: two requests from one peer for the same job make 2 requests
      // but 1 check.
      if (job->peers[peer]++ == 0) ++mine.checks;
      ++mine.requests;
      ++requests_;
      job->waiters.emplace(id, Waiter{std::move(peer), std::move(completion)});
      job_of_.emplace(id, std::move(job));
    }
  }
  Wipe(password);  // moved from unless this request started the check
  // On refusal the completion was not moved into a waiter, so it is still ours to post, now
  // outside the lock.
  if (refusal) {
    completion->Post(*refusal);
  } else {
    wake_.notify_one();
  }
}

// Undoes what Enqueue counted for one request. The caller holds the mutex, knows that the id is
// waiting, and keeps its own pointer to the job, since erasing from job_of_ drops one.
std::unique_ptr<LoginQueue::Completion> LoginQueue::Remove(Job& job, std::uint64_t id) {
  auto waiter = job.waiters.find(id);
  std::unique_ptr<Completion> completion = std::move(waiter->second.completion);
  const std::string& peer = waiter->second.peer;
  auto share = shares_.find(peer);
  --share->second.requests;
  if (--job.peers[peer] == 0) {
    job.peers.erase(peer);
    --share->second.checks;
  }
  if (share->second.requests == 0) shares_.erase(share);
  --requests_;
  job_of_.erase(id);
  // Comes last because `peer` refers into this waiter.
  job.waiters.erase(waiter);
  return completion;
}

void LoginQueue::Cancel(std::uint64_t id) {
  std::unique_ptr<Completion> completion;
  {
    std::lock_guard lock(mutex_);
    auto found = job_of_.find(id);
    if (found == job_of_.end()) return;  // already answered
    std::shared_ptr<Job> job = found->second;
    completion = Remove(*job, id);
    // A running job stays in the table even without waiters, so a later request with its key can
    // still join; Run removes it.
    if (job->waiters.empty() && !job->running) {
      // Nobody waits for it: it is never run.
      jobs_.erase(job->key);
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), job));
      Wipe(job->password);
    }
  }
  completion->Post(CheckOutcome::kGone);
}

void LoginQueue::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(waiting_.front());
    waiting_.pop_front();
    job->running = true;
    lock.unlock();

    const auto start = std::chrono::steady_clock::now();
    // Runs unlocked, so requests can join or leave meanwhile. The password is left alone by other
    // threads while `running` is set.
    const bool match = verify_(job->user, job->password);
    const auto took = std::chrono::steady_clock::now() - start;
    last_run_us_ = std::chrono::duration_cast<std::chrono::microseconds>(took).count();

    std::vector<std::unique_ptr<Completion>> done;
    lock.lock();
    Wipe(job->password);
    if (stopping_) return;  // the destructor answers the waiters
    // Under the same lock that collects the waiters: a request arriving afterwards finds no job
    // and starts a fresh check.
    jobs_.erase(job->key);
    while (!job->waiters.empty()) done.push_back(Remove(*job, job->waiters.begin()->first));
    lock.unlock();
    for (auto& completion : done) completion->Post(match ? CheckOutcome::kMatch : CheckOutcome::kNoMatch);
    lock.lock();
  }
}

unsigned LoginQueue::RetryAfterSeconds() const {
  std::size_t checks;
  {
    std::lock_guard lock(mutex_);
    checks = jobs_.size();
  }
  // Estimates the wait as pending checks times the last duration, rounded up: 5 checks of 300,000
  // µs make 1,500,000 µs, hence 2 seconds. An empty queue gives 0, raised to 1.
  const std::int64_t us = static_cast<std::int64_t>(checks) * last_run_us_.load();
  return static_cast<unsigned>(std::max<std::int64_t>(1, (us + 999'999) / 1'000'000));
}

}  // namespace mailgauge::http
