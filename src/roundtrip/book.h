// One route's book: the messages it sent and has not found yet, what a
// message found in a mailbox means for them, and when a message counts lost.
//
// Times are the service clock's (monotonic); the delay of a message runs
// from the server's final 250 after DATA to the moment a watcher read its
// header. A message counts lost only once every watched mailbox of the
// route has been looked at after its max_wait ran out: while a mailbox
// cannot be watched nothing is judged, so an IMAP outage or a restart never
// turns a delivered message into a lost one. A lost message's token is kept
// for late_window; a sighting then counts late.
//
// The book writes the route's metrics as it goes. It does no I/O.
//
// Thread safety: one thread (the service's executor).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/route_settings.h"
#include "roundtrip/metrics.h"
#include "roundtrip/state_store.h"
#include "roundtrip/token.h"
#include "service/clock.h"

namespace mailgauge::roundtrip {

enum class Folder { kInbox, kJunk };

// What a header value found in a mailbox is to this route.
enum class Sighting {
  kForeign,      // no token made under our key: never counted, never touched
  kOtherRoute,   // ours, for another route watching the same mailbox
  kReceived,     // in flight, found in time
  kLate,         // counted lost before, found now
  kStale,        // ours and this route's, but no longer in the book: only cleaned up
};

// Whether a sighting is this route's message to delete.
constexpr bool RouteOwns(Sighting s) {
  return s == Sighting::kReceived || s == Sighting::kLate || s == Sighting::kStale;
}

class RouteBook {
 public:
  using TimePoint = service::Clock::TimePoint;

  RouteBook(const config::Route& route, const TokenKey& key, RouteMetrics metrics);

  const config::Route& route() const { return route_; }
  const RouteMetrics& metrics() const { return metrics_; }

  // Takes the saved messages and watermarks that are this route's, their
  // tokens verified again. A message's acceptance time on the monotonic
  // clock is worked out from its wall-clock time (`now`, `now_unix_ms`: the
  // same moment on both clocks).
  void Restore(const SavedState& saved, TimePoint now, std::int64_t now_unix_ms);
  // The route's messages and watermarks, for saving.
  void AppendTo(SavedState& state) const;

  // A message the server accepted at `accepted` (`accepted_unix_ms` on the
  // wall clock).
  void Sent(std::string token, TimePoint accepted, std::int64_t accepted_unix_ms);

  // Judges the X-Mailgauge-Probe value of a message found in `folder` at
  // `now`, counting it when it is this route's.
  Sighting See(std::string_view header_value, Folder folder, TimePoint now);

  // Counts lost the messages in flight whose max_wait ran out before
  // `swept_at` (when every watched mailbox was last looked at whole), and
  // forgets lost messages older than late_window. True when anything
  // changed.
  bool Expire(TimePoint now, TimePoint swept_at);

  std::size_t in_flight() const;
  std::size_t lost_kept() const { return entries_.size() - in_flight(); }

  // The first UID of a folder not yet examined, valid for its
  // uid_validity; nothing before the folder was first selected.
  struct Watermark {
    std::uint32_t uid_validity = 0;
    std::uint32_t next_uid = 0;
  };
  std::optional<Watermark>& watermark(Folder folder) { return watermarks_[folder == Folder::kJunk ? 1 : 0]; }

 private:
  struct Entry {
    std::string token;
    TimePoint accepted;
    std::int64_t accepted_unix_ms = 0;
    bool lost = false;
  };
  void UpdateInFlight() const;

  const config::Route& route_;
  const TokenKey& key_;
  RouteMetrics metrics_;
  std::vector<Entry> entries_;
  std::optional<Watermark> watermarks_[2];
};

// When the next round is due after one that started at `now`: a random
// point in the last tenth of the interval, so that routes started together
// drift apart and no round comes later than the interval. `unit` is a
// random number in [0, 1).
service::Clock::TimePoint NextRound(service::Clock::TimePoint now, std::chrono::nanoseconds interval, double unit);

}  // namespace mailgauge::roundtrip
