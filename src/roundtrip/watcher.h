// Watching one mailbox of a route for its messages.
//
// The watcher logs in, selects the mailbox and reads the X-Mailgauge-Probe
// field of every message from its watermark up (UID FETCH n:*, never SEARCH,
// which large providers answer unreliably), hands each value to the route's
// book and deletes the route's own messages. Between looks it waits in IDLE
// where the server offers it (renewed at least every 25 minutes, and left at
// every sweep so that a stalled IDLE cannot hide mail), else it polls with
// NOOP every poll_interval. After a message is accepted (FollowUp), it asks
// with NOOP every kFollowUpPoll for the route's follow_up while messages are
// in flight, as NOOP makes a server look at once where its news in IDLE may
// come late. A broken session is logged in again after a pause that grows
// to a minute; the password never appears in a log line.
//
// Thread safety: one coroutine on the service's executor.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "config/route_settings.h"
#include "probe/imap_session.h"
#include "probe/resolver.h"
#include "roundtrip/book.h"
#include "service/clock.h"
#include "util/status.h"

namespace mailgauge::roundtrip {

// What every watcher of the service shares.
struct ImapAccess {
  probe::Resolver& resolver;
  // The contexts of mailboxes without TLS settings of their own.
  boost::asio::ssl::context& verifying;
  boost::asio::ssl::context& insecure;
};

class MailboxWatcher {
 public:
  using TimePoint = service::Clock::TimePoint;
  static constexpr std::chrono::seconds kMaxRetryPause{60};
  static constexpr std::chrono::milliseconds kFollowUpPoll{25};

  // `looked` runs after every complete look at the mailbox (the book may
  // have changed), `up` when the session comes up or goes down.
  MailboxWatcher(RouteBook& book, Folder folder, service::Clock& clock, ImapAccess access,
                 std::function<void()> looked, std::function<void(bool)> up);

  // Watches until the awaiting coroutine is cancelled (then OK).
  boost::asio::awaitable<Status> Run();

  // When the last complete look began; nothing before the first.
  std::optional<TimePoint> looked_at() const { return looked_at_; }

  // A message was accepted just now: ask for it often for a while, leaving
  // IDLE at once. Call on the watcher's executor.
  void FollowUp();

 private:
  // One session, from its connection until it breaks; `pause` goes back to
  // its start once the session is up.
  boost::asio::awaitable<probe::ImapStatus> Session(std::chrono::seconds& pause);
  boost::asio::awaitable<probe::ImapStatus> Open(probe::ImapSession& session);
  boost::asio::awaitable<probe::ImapStatus> Look(probe::ImapSession& session);
  boost::asio::awaitable<probe::ImapStatus> Wait(probe::ImapSession& session);
  boost::asio::awaitable<probe::ImapStatus> AskOften(probe::ImapSession& session);
  bool FollowingUp() const;
  const std::string& mailbox() const;

  RouteBook& book_;
  const config::Route& route_;
  Folder folder_;
  service::Clock& clock_;
  ImapAccess access_;
  std::function<void()> looked_;
  std::function<void(bool)> up_;
  std::optional<TimePoint> looked_at_;
  TimePoint follow_up_until_{};
  probe::ImapSession* session_ = nullptr;  // while one is open
};

}  // namespace mailgauge::roundtrip
