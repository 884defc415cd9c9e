/*
 * Runs the sending half of every route and owns what senders and watchers share. Start loads the
 * key and the saved state, builds a Route with its book and watchers, then launches a task for
 * each watcher and one sender per route. SendRounds paces the rounds; SendOne mails a fresh token
 * and, at the server's acceptance, enters it in the book, saves and wakes the watchers. Each look
 * at a mailbox comes back through a callback that expires old messages and saves again. Books, key
 * and state file are shared without a lock, so all of this must stay on one executor.
 */
#include "roundtrip/route_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "probe/events.h"
#include "probe/observers.h"
#include "roundtrip/message.h"

namespace mailgauge::roundtrip {
namespace asio = boost::asio;

namespace {

// Used by SendOne when a route's send_timeout is zero or negative.
constexpr std::chrono::seconds kDefaultSendTimeout{60};
// How often the sender checks whether the inbox has been looked at yet.
constexpr std::chrono::milliseconds kReadyCheck{100};

// Fractions of a millisecond are cut off, not rounded: 1.9996 s after the epoch gives 1999.
std::int64_t UnixMs(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// What the sender needs to know of one SMTP conversation: when the server
// accepted the message (its 250 after the text), and which step failed.
// The acceptance is handed on at once: a nearby server delivers the message
// while the conversation is still ending with QUIT, and a look at the
// mailbox then must already know the message as sent.
class SendObserver final : public probe::ProbeObserver {
 public:
  using Accepted = std::function<void(service::Clock::TimePoint at, std::int64_t at_unix_ms)>;
  SendObserver(service::Clock& clock, Accepted on_accepted) : clock_(clock), on_accepted_(std::move(on_accepted)) {}

  // Other SMTP commands are answered with 250 too, so the step is kept to recognise the reply that
  // follows the message text.
  void OnStepStarted(const probe::StepStarted& event) override { step_ = event.step; }
  void OnReplyReceived(const probe::ReplyReceived& event) override {
    // The test of `accepted` lets the callback run at most once per send, which it needs because
    // it moves the token away.
    if (step_ == probe::Step::kEndData && event.reply.code == 250 && !accepted) {
      // Two readings of one moment: the service clock's for timing inside the process, the wall
      // clock's for the state file.
      accepted = clock_.Now();
      on_accepted_(*accepted, UnixMs(std::chrono::system_clock::now()));
    }
  }
  void OnStepFailed(const probe::StepFailed& event) override {
    // This is a view and is read after the probe has ended, so the label's storage must last at
    // least that long.
    failed_step = probe::Describe(event.reported_as).label;
    error = event.error.message();
  }

  // Stays empty when no acceptance was seen; SendOne reads it after the probe to tell a lost
  // message from a conversation that broke later.
  std::optional<service::Clock::TimePoint> accepted;
  std::string_view failed_step;
  std::string error;

 private:
  service::Clock& clock_;
  Accepted on_accepted_;
  probe::Step step_ = probe::Step::kTarget;
};

}  // namespace

// One route's running state. It lives behind a unique_ptr because the watchers and their callbacks
// hold references to it and its book, which must not move when routes_ grows.
struct RoundTripService::Route {
  Route(const config::Route& settings, const TokenKey& key, RouteMetrics metrics)
      : book(settings, key, std::move(metrics)) {}

  RouteBook book;
  std::vector<std::unique_ptr<MailboxWatcher>> watchers;
  // Watchers whose session is open now; the imap_up gauge compares it with the number of watched
  // folders.
  std::size_t up = 0;

  // When every watched mailbox was last looked at, if all have been.
  std::optional<service::Clock::TimePoint> LookedAt() const {
    // The oldest look counts, because a message may be in either folder. With the inbox looked at
    // 10 s into the run and junk at 14 s, the answer is 10 s: nothing later has been checked in
    // both.
    std::optional<service::Clock::TimePoint> oldest;
    for (const auto& watcher : watchers) {
      const auto at = watcher->looked_at();
      // One folder not yet looked at leaves the whole question open, and the caller then expires
      // nothing.
      if (!at) return std::nullopt;
      if (!oldest || *at < *oldest) oldest = at;
    }
    return oldest;
  }
};

// store_ is built from the member state_dir_, not from the moved-from parameter, so state_dir_ has
// to stay declared before store_.
RoundTripService::RoundTripService(std::vector<config::Route> routes, std::string state_dir, probe::Prober& prober)
    : settings_(std::move(routes)),
      state_dir_(std::move(state_dir)),
      prober_(prober),
      store_(state_dir_),
      random_(std::random_device{}()) {}

// Defined here because destroying routes_ needs the complete Route, which the header only
// declares.
RoundTripService::~RoundTripService() = default;

// Every step that can return an error comes before the first task starts, so a failed Start leaves
// no coroutine running.
Status RoundTripService::Start(const service::ServiceContext& context) {
  // The package makes the folder; a hand-started server makes its own.
  if (::mkdir(state_dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return Status::Error("state directory " + state_dir_ + ": " + std::strerror(errno));
  }
  Result<TokenKey> key = TokenKey::LoadOrCreate(state_dir_);
  if (!key.ok()) return Status::Error("state directory " + state_dir_ + ": " + key.status().message());
  key_.emplace(std::move(*key));
  Result<SavedState> saved = store_.Load();
  // Going on with an empty state here would let the next Save overwrite the file that could not be
  // read. A missing file is not an error and loads as empty.
  if (!saved.ok()) return Status::Error("state directory " + state_dir_ + ": " + saved.status().message());
  if (Status registered = metrics_.RegisterInto(context.registry); !registered.ok()) return registered;

  boost::system::error_code ignored;
  // Both TLS contexts are made once and shared by all watchers; Open picks one per route unless
  // the route brings its own.
  verifying_.emplace(asio::ssl::context::tls_client);
  verifying_->set_verify_mode(asio::ssl::verify_peer, ignored);
  verifying_->set_default_verify_paths(ignored);
  insecure_.emplace(asio::ssl::context::tls_client);
  insecure_->set_verify_mode(asio::ssl::verify_none, ignored);
  clock_ = &context.clock;

  // The same moment on both clocks, read once for all routes: saved acceptance times are
  // wall-clock milliseconds, while the watchers' looks are in service-clock time.
  const auto now = context.clock.Now();
  const std::int64_t now_ms = UnixMs(std::chrono::system_clock::now());
  const ImapAccess access{resolver_, *verifying_, *insecure_};
  for (const config::Route& settings : settings_) {
    auto route = std::make_unique<Route>(settings, *key_, metrics_.AddRoute(settings));
    route->book.Restore(*saved, now, now_ms);
    Route& r = *route;
    // The inbox goes first because SendRounds waits for the front watcher. Junk is watched only
    // when the route names such a mailbox.
    std::vector<Folder> folders{Folder::kInbox};
    if (!settings.imap.junk_mailbox.empty()) folders.push_back(Folder::kJunk);
    for (Folder folder : folders) {
      r.watchers.push_back(std::make_unique<MailboxWatcher>(
          r.book, folder, context.clock, access,
          [this, &r] {
            // A look may have found messages, and makes older ones lost.
            if (const auto looked = r.LookedAt()) r.book.Expire(clock_->Now(), *looked);
            // Saved even when nothing could be expired, since the look may have moved a watermark
            // or found a message.
            Save();
          },
          [&r, count = folders.size()](bool up) {
            // A watcher reports false only after it has reported true, so the count cannot drop
            // below zero. With two folders, one open session sets the gauge to 0 and two set it to
            // 1.
            r.up = up ? r.up + 1 : r.up - 1;
            r.book.metrics().imap_up->Set(r.up == count ? 1 : 0);
          }));
    }
    routes_.push_back(std::move(route));
  }
  // Tasks start only once every route is built and restored: Save writes just what routes_ holds,
  // so an earlier start could drop a later route's entries from the file.
  for (auto& route : routes_) {
    for (auto& watcher : route->watchers) {
      auto& task = tasks_.emplace_back(std::make_unique<service::ServiceTask>());
      task->Start(context.executor, "round trip " + route->book.route().name, watcher->Run());
    }
    auto& task = tasks_.emplace_back(std::make_unique<service::ServiceTask>());
    task->Start(context.executor, "round trip " + route->book.route().name, SendRounds(*route));
  }
  return Status::Ok();
}

// Stops the tasks one by one in the order they were started, so a route's watchers end before its
// sender.
asio::awaitable<void> RoundTripService::Stop() {
  for (auto& task : tasks_) co_await task->Stop();
}

// Writes the state of all routes each time, since they share one file. A failure is only logged:
// the books in memory stay valid and the next change tries again.
void RoundTripService::Save() {
  SavedState state;
  for (const auto& route : routes_) route->book.AppendTo(state);
  Status saved = store_.Save(state);
  // One line per kind of trouble, not one per round.
  if (!saved.ok() && saved.message() != last_save_error_) log::Warning("round trip: {}", saved.message());
  // Cleared on success, so that the same trouble is logged again if it returns later.
  last_save_error_ = saved.ok() ? std::string() : saved.message();
}

asio::awaitable<Status> RoundTripService::SendRounds(Route& route) {
  service::Clock& clock = *clock_;
  const config::Route& settings = route.book.route();
  while (!route.watchers.front()->looked_at()) {
    const bool waited = co_await clock.WaitUntil(clock.Now() + kReadyCheck);
    // A wait that returns false means the service is stopping, which is a normal end and not an
    // error.
    if (!waited) co_return Status::Ok();
  }
  // With an interval of 300 s and a draw of 0.5, the first message is due 15 s from here. The
  // spread keeps routes from all sending at once.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The first round within the first tenth of the interval.
  auto next = clock.Now() + std::chrono::duration_cast<service::Clock::Duration>(settings.interval * 0.1 * unit(random_));
  for (;;) {
    const bool due = co_await clock.WaitUntil(next);
    if (!due) co_return Status::Ok();
    // Taken before the send, so that NextRound counts from the round's start and a slow
    // conversation does not push later rounds back.
    const auto started = clock.Now();
    co_await SendOne(route);
    // SendOne returns nothing, even when cut short by a stop, so the cancellation has to be asked
    // for here.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Status::Ok();
    next = NextRound(started, settings.interval, unit(random_));
  }
}

// Runs one round. A failed send is counted and logged but not repeated; the next round uses a new
// token.
asio::awaitable<void> RoundTripService::SendOne(Route& route) {
  const config::Route& settings = route.book.route();
  const auto wall = std::chrono::system_clock::now();
  std::string token = key_->Issue(settings.name, UnixMs(wall));
  // The text must be built before the probe starts, because the callback below moves `token` into
  // the book.
  const std::string message = RoundTripMessage(settings.smtp.mail_from, settings.mail_to, token, wall);
  // Runs inside the probe, while this coroutine's locals still exist. The order matters: the book
  // must hold the message before Save writes it, and before FollowUp, since following up depends
  // on messages in flight.
  SendObserver observer(*clock_, [&](service::Clock::TimePoint at, std::int64_t at_unix_ms) {
    route.book.Sent(std::move(token), at, at_unix_ms);
    Save();
    for (auto& watcher : route.watchers) watcher->FollowUp();
  });
  probe::ProbeObserver* observers[] = {&observer};
  probe::BuiltInObservers unused_gauges;  // the round trip's metrics are its own
  const auto timeout = settings.send_timeout > std::chrono::nanoseconds::zero()
                           ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.send_timeout)
                           : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDefaultSendTimeout);
  const bool sent = co_await prober_.SmtpProbeInternal(std::chrono::steady_clock::now() + timeout, settings.target,
                                                       settings.smtp, unused_gauges, {}, observers, {}, message);
  // An accepted message is out even if the conversation failed afterwards, for example at QUIT, so
  // it must not count as a send failure.
  if (sent || observer.accepted) co_return;  // in the book since its 250
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;  // stopped, not failed
  // The probe can fail without having reported a failed step; the metric still needs a label then.
  const std::string_view step = observer.failed_step.empty() ? std::string_view("data") : observer.failed_step;
  route.book.metrics().SendFailed(step);
  log::Warning("round trip {}: sending failed at step {}: {}", settings.name, step, observer.error);
}

}  // namespace mailgauge::roundtrip
