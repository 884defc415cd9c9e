/*
 * Watches one mailbox over IMAP until its task is stopped. Run opens one session after another
 * with a growing pause between them; Session connects through Open, then alternates Look and Wait
 * until one of them fails. Look reads new messages from the watermark on and hands their probe
 * headers to the book, which the sender and the route's other watcher share. FollowUp comes from
 * the sender while a session may be waiting, and reaches it through session_ and follow_up_until_.
 */
#include "roundtrip/watcher.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "probe/services.h"
#include "roundtrip/message.h"
#include "util/host_port.h"

namespace mailgauge::roundtrip {
namespace asio = boost::asio;
using probe::ImapFailure;
using probe::ImapStatus;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Bounds the name lookup of the IMAP host in Open.
constexpr std::chrono::seconds kLookupLimit{30};

// A stopped session comes back as a failed status like any other, so Run asks here whether to end
// or to retry.
asio::awaitable<bool> Cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Clears the watcher's pointer to its session however the session ends.
struct ForgetOnExit {
  // A reference to the watcher's own pointer, so that clearing it here is seen by FollowUp.
  probe::ImapSession*& session;
  ~ForgetOnExit() { session = nullptr; }
};

// Takes a number or a service name: "993" is used as it is, while "imaps" is looked up. A number
// that does not fit, such as "70000", also goes to the lookup.
std::optional<std::uint16_t> ParsePort(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error == std::errc() && end == text.data() + text.size()) return port;
  return probe::SystemServices().Find(text);
}

}  // namespace

MailboxWatcher::MailboxWatcher(RouteBook& book, Folder folder, service::Clock& clock, ImapAccess access,
                               std::function<void()> looked, std::function<void(bool)> up)
    : book_(book),
      route_(book.route()),
      folder_(folder),
      clock_(clock),
      access_(access),
      looked_(std::move(looked)),
      up_(std::move(up)) {}

const std::string& MailboxWatcher::mailbox() const {
  return folder_ == Folder::kJunk ? route_.imap.junk_mailbox : route_.imap.mailbox;
}

// Failures never end this loop, only a stop does. Successive failed attempts wait 1, 2, 4 seconds
// and so on, up to kMaxRetryPause.
asio::awaitable<Status> MailboxWatcher::Run() {
  std::chrono::seconds pause{1};
  for (;;) {
    // Session sets `pause` back to one second once the mailbox is open, so a session that worked
    // and then broke is retried quickly.
    const ImapStatus status = co_await Session(pause);
    const bool cancelled = co_await Cancelled();
    if (cancelled) co_return Status::Ok();
    log::Warning("round trip {}: mailbox {}: {}", route_.name, mailbox(), status.message());
    const bool waited = co_await clock_.WaitUntil(clock_.Now() + pause);
    if (!waited) co_return Status::Ok();
    pause = std::min(pause * 2, std::chrono::seconds(kMaxRetryPause));
  }
}

asio::awaitable<ImapStatus> MailboxWatcher::Session(std::chrono::seconds& pause) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // No overall deadline, because a healthy session stays open indefinitely.
  probe::ImapSession session(executor, SteadyClock::time_point::max());
  ImapStatus status = co_await Open(session);
  if (status.ok()) {
    up_(true);
    pause = std::chrono::seconds(1);
    // Set only after Open has succeeded, so FollowUp never touches a session that is still
    // connecting.
    session_ = &session;
    // Its scope ends before the session is closed and destroyed, so session_ cannot be left
    // pointing at a dead object.
    const ForgetOnExit forget{session_};
    // Looking comes before waiting, so messages that arrived while there was no connection are
    // found at once.
    while (status.ok()) {
      status = co_await Look(session);
      if (status.ok()) status = co_await Wait(session);
    }
    // Reported only for a session that was reported up, which keeps the service's count of open
    // sessions balanced.
    up_(false);
  }
  session.Close();
  co_return status;
}

// On success the mailbox is selected and the book has a watermark for this folder; Look
// dereferences that watermark without checking.
asio::awaitable<ImapStatus> MailboxWatcher::Open(probe::ImapSession& session) {
  const config::ImapSettings& imap = route_.imap;
  const auto split = util::SplitHostPort(imap.target);
  if (!split.ok()) co_return ImapStatus::Error(ImapFailure::kInvalidArgument, split.status().message());
  const std::string host(split->host);
  const std::optional<std::uint16_t> port = ParsePort(split->port);
  if (!port) co_return ImapStatus::Error(ImapFailure::kInvalidArgument, "unknown port " + std::string(split->port));
  auto addresses = co_await access_.resolver.Lookup(host, SteadyClock::now() + kLookupLimit);
  if (!addresses.ok()) co_return ImapStatus::Error(ImapFailure::kIoError, addresses.status().message());

  // The route's own context wins, then the choice to skip verification, and otherwise certificates
  // are verified.
  asio::ssl::context& context = imap.tls_config.client_context       ? *imap.tls_config.client_context
                                : imap.tls_config.insecure_skip_verify ? access_.insecure
                                                                       : access_.verifying;
  const probe::ImapConnectOptions options = probe::MailboxConnectOptions(imap, context, host);
  ImapStatus status = co_await session.Connect(*addresses, *port, options);
  // The session sends the password only inside TLS or to this machine.
  if (status.ok()) status = co_await session.Login(imap.username, imap.password);
  if (!status.ok()) co_return status;
  const probe::ImapResult<probe::ImapMailbox> box = co_await session.Select(mailbox());
  if (!box.ok()) co_return box.status();

  // From the watermark on; a mailbox made anew (another UIDVALIDITY) is read
  // whole, and one never watched before from its next UID: nothing was sent
  // to it yet.
  std::optional<RouteBook::Watermark>& mark = book_.watermark(folder_);
  if (!mark || mark->uid_validity != box->uid_validity) {
    // Take a saved mark with validity 7 and next UID 120. If the mailbox still says 7, it stays;
    // if it says 8, reading starts at UID 1. Without a mark, and with 50 as the mailbox's next
    // UID, reading starts at 50.
    const std::uint32_t from = mark ? 1 : box->uid_next.value_or(1);
    mark = RouteBook::Watermark{box->uid_validity, from};
  }
  co_return ImapStatus::Ok();
}

asio::awaitable<ImapStatus> MailboxWatcher::Look(probe::ImapSession& session) {
  // Taken before the fetch, because a message arriving during it may be missed. The look vouches
  // only for what was there when it began.
  const TimePoint began = clock_.Now();
  RouteBook::Watermark& mark = *book_.watermark(folder_);
  const auto fetched = co_await session.FetchHeaderField(mark.next_uid, kProbeHeader);
  if (!fetched.ok()) co_return fetched.status();
  std::vector<std::uint32_t> owned;
  for (const probe::ImapHeaderField& field : *fetched) {
    // Moved on even for messages without the header, so they are not fetched again: UID 123 sets
    // the mark to 124. The test keeps a lower UID in the answer from moving it back.
    if (field.uid >= mark.next_uid) mark.next_uid = field.uid + 1;
    if (!field.value) continue;
    // Only messages that the book assigns to this route are collected, and nothing else in the
    // mailbox is deleted.
    if (RouteOwns(book_.See(*field.value, folder_, clock_.Now()))) owned.push_back(field.uid);
  }
  ImapStatus status;
  if (route_.cleanup && !owned.empty()) {
    status = co_await session.DeleteUids(owned, route_.imap.dedicated_mailbox);
    // A cancelled deletion comes from a stop, so it is neither counted nor logged as a cleanup
    // failure.
    if (!status.ok() && status.failure() != ImapFailure::kCancelled) {
      book_.metrics().cleanup_failures->Add(static_cast<double>(owned.size()));
      log::Warning("round trip {}: mailbox {}: cleanup failed: {}", route_.name, mailbox(), status.message());
      // Only a broken session ends the watch; a refusal leaves the messages.
      if (status.failure() == ImapFailure::kCleanupUnsupported || status.failure() == ImapFailure::kRefused) {
        status = ImapStatus::Ok();
      }
    }
  }
  // Must be set before the callback, which reads it to decide which messages are lost. A failed
  // cleanup does not undo the look, since the headers were read.
  looked_at_ = began;
  looked_();
  co_return status;
}

void MailboxWatcher::FollowUp() {
  if (route_.follow_up <= std::chrono::nanoseconds::zero()) return;
  // Set before IDLE is ended, so that the next Wait already finds the follow-up running. Without a
  // session only the time is noted, and the next session's Wait acts on it.
  follow_up_until_ = clock_.Now() + std::chrono::duration_cast<service::Clock::Duration>(route_.follow_up);
  if (session_ != nullptr) session_->EndIdle();
}

// Over as soon as nothing is in flight, even with time left.
bool MailboxWatcher::FollowingUp() const { return book_.in_flight() > 0 && clock_.Now() < follow_up_until_; }

// NOOP until it brings news or the follow-up is over. A follow-up begun
// meanwhile does not stretch this one: a look is due at its end, which
// judges lost messages.
asio::awaitable<ImapStatus> MailboxWatcher::AskOften(probe::ImapSession& session) {
  const TimePoint until = follow_up_until_;
  while (FollowingUp() && clock_.Now() < until) {
    const bool waited = co_await clock_.WaitUntil(std::min(clock_.Now() + kFollowUpPoll, until));
    if (!waited) co_return ImapStatus::Error(ImapFailure::kCancelled, "cancelled");
    const auto news = co_await session.Noop();
    // News and a failed session both end the polling; with news the status is ok, and Session goes
    // on to Look.
    if (!news.ok() || *news) co_return news.status();
  }
  co_return ImapStatus::Ok();
}

// Any ok return leads to a look, whether or not there was news, so only the status is passed on.
asio::awaitable<ImapStatus> MailboxWatcher::Wait(probe::ImapSession& session) {
  if (FollowingUp()) co_return co_await AskOften(session);
  if (session.HasCapability("IDLE")) {
    // Left at every sweep: a server may stop sending in IDLE without a word.
    const auto sweep = std::min<std::chrono::nanoseconds>(probe::kIdleRenewal, std::max(route_.interval, route_.poll_interval));
    // With an interval of 300 s and a poll interval of 60 s, IDLE lasts at most 300 s, or
    // kIdleRenewal if that is shorter.
    const auto news = co_await session.Idle(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(sweep));
    co_return news.status();
  }
  // For servers without IDLE: sleep for the poll interval, then let NOOP bring the session up to
  // date before the next look.
  const bool waited = co_await clock_.WaitUntil(clock_.Now() + route_.poll_interval);
  if (!waited) co_return ImapStatus::Error(ImapFailure::kCancelled, "cancelled");
  const auto news = co_await session.Noop();
  co_return news.status();
}

}  // namespace mailgauge::roundtrip
