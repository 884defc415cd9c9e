/*
 * Keeps a route's outstanding tokens in one list and moves them through their states: Sent adds a
 * token in flight, See removes it when it is sighted, Expire marks it lost and later drops it.
 * Counters go up at these transitions, and the in-flight gauge is recomputed from the list.
 * Restore and AppendTo carry the list and the folder watermarks across restarts.
 */
#include "roundtrip/book.h"

#include <algorithm>

namespace mailgauge::roundtrip {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// These names go into the saved state and Restore compares against them; after a change,
// watermarks saved under the old name would be ignored.
constexpr std::string_view FolderName(Folder folder) { return folder == Folder::kJunk ? "junk" : "inbox"; }

}  // namespace

// The route and the key are held by reference and must outlive the book.
RouteBook::RouteBook(const config::Route& route, const TokenKey& key, RouteMetrics metrics)
    : route_(route), key_(key), metrics_(std::move(metrics)) {}

void RouteBook::Restore(const SavedState& saved, TimePoint now, std::int64_t now_unix_ms) {
  for (const SavedMessage& message : saved.messages) {
    const std::optional<Token> token = key_.Verify(message.token);
    if (!token || token->route != route_.name) continue;
    // A message accepted 60 s ago by the wall clock is placed at now - 60 s; one dated in the
    // future, as after the clock was set back, counts as accepted now.
    const auto age = std::chrono::milliseconds(std::max<std::int64_t>(0, now_unix_ms - message.accepted_unix_ms));
    entries_.push_back(Entry{message.token, now - age, message.accepted_unix_ms, message.lost});
  }
  for (const SavedWatermark& mark : saved.watermarks) {
    if (mark.route != route_.name) continue;
    if (mark.folder == FolderName(Folder::kInbox)) watermarks_[0] = Watermark{mark.uid_validity, mark.next_uid};
    if (mark.folder == FolderName(Folder::kJunk)) watermarks_[1] = Watermark{mark.uid_validity, mark.next_uid};
  }
  UpdateInFlight();
}

void RouteBook::AppendTo(SavedState& state) const {
  for (const Entry& entry : entries_) state.messages.push_back(SavedMessage{entry.token, entry.accepted_unix_ms, entry.lost});
  for (Folder folder : {Folder::kInbox, Folder::kJunk}) {
    const std::optional<Watermark>& mark = watermarks_[folder == Folder::kJunk ? 1 : 0];
    if (mark) {
      state.watermarks.push_back(
          SavedWatermark{route_.name, std::string(FolderName(folder)), mark->uid_validity, mark->next_uid});
    }
  }
}

void RouteBook::Sent(std::string token, TimePoint accepted, std::int64_t accepted_unix_ms) {
  entries_.push_back(Entry{std::move(token), accepted, accepted_unix_ms, false});
  metrics_.sent->Increment();
  UpdateInFlight();
}

Sighting RouteBook::See(std::string_view header_value, Folder folder, TimePoint now) {
  const std::optional<Token> token = key_.Verify(Trim(header_value));
  if (!token) return Sighting::kForeign;
  if (token->route != route_.name) return Sighting::kOtherRoute;
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token->text; });
  if (found == entries_.end()) return Sighting::kStale;
  const bool lost = found->lost;
  const double delay = std::chrono::duration<double>(now - found->accepted).count();
  // lost and delay are read first because erasing invalidates found. With the entry gone, a second
  // copy of the message is kStale and is not counted again.
  entries_.erase(found);
  // A lost entry had already left the in-flight number, so the gauge needs no update here.
  if (lost) {
    metrics_.late->Increment();
    return Sighting::kLate;
  }
  (folder == Folder::kJunk && metrics_.received_junk ? metrics_.received_junk : metrics_.received_inbox)->Increment();
  metrics_.delay->Observe(delay);
  metrics_.last_delay->Set(delay);
  metrics_.last_success->Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
  UpdateInFlight();
  return Sighting::kReceived;
}

bool RouteBook::Expire(TimePoint now, TimePoint swept_at) {
  bool changed = false;
  for (Entry& entry : entries_) {
    // swept_at decides, not now: with a max_wait of 10 minutes, a message accepted at minute 0 is
    // still in flight at minute 15 if the last sweep was at minute 9.
    if (!entry.lost && entry.accepted + route_.max_wait < swept_at) {
      entry.lost = true;
      metrics_.lost->Increment();
      changed = true;
    }
  }
  const std::size_t before = entries_.size();
  // Forgetting goes by now and follows the marking, so after a long gap an entry can be counted
  // lost and dropped in one call.
  std::erase_if(entries_, [&](const Entry& e) {
    return e.lost && e.accepted + route_.max_wait + route_.late_window < now;
  });
  changed = changed || entries_.size() != before;
  if (changed) UpdateInFlight();
  return changed;
}

std::size_t RouteBook::in_flight() const {
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.lost; }));
}

void RouteBook::UpdateInFlight() const { metrics_.in_flight->Set(static_cast<double>(in_flight())); }

service::Clock::TimePoint NextRound(service::Clock::TimePoint now, std::chrono::nanoseconds interval, double unit) {
  // For an interval of 60 s, unit 0 gives 60 s, 0.5 gives 57 s and values near 1 give just over 54
  // s.
  const auto jitter = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(interval.count()) * 0.1 * unit));
  return now + std::chrono::duration_cast<service::Clock::Duration>(interval - jitter);
}

}  // namespace mailgauge::roundtrip
