#include "http/sweeper.h"

#include <malloc.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

namespace mailgauge::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// An answer whose write has waited this long for the client to read is
// stuck: when descriptors run short, its connection may be closed.
constexpr Clock::duration kStuckWrite = std::chrono::seconds(1);

// After a burst of at least this many connections has mostly ended, the
// allocator is asked to hand its free pages back.
constexpr std::size_t kTrimAfterConnections = 128;

// Past the deadline of its answer's write, or, between requests, of the
// request it waits for.
bool Overdue(const Session& session, Clock::duration write_timeout, std::int64_t now) {
  std::int64_t since = session.write_since.load(std::memory_order_relaxed);
  if (since != kNever) return Later(Clock::time_point(Clock::duration(since)), write_timeout) <= now;
  return !session.busy.load(std::memory_order_relaxed) && session.deadline.load(std::memory_order_relaxed) <= now;
}

}  // namespace

Sweeper::Sweeper(asio::any_io_executor executor) : timer_(std::move(executor)) {}

void Sweeper::Wake() { timer_.cancel(); }

asio::awaitable<void> Sweeper::Run(ListenerState& state) {
  const ListenerLimits& limits = state.limits;
  Clock::duration tick =
      std::clamp<Clock::duration>(std::min({limits.head_timeout, limits.idle_timeout, limits.write_timeout}) / 4,
                                  std::chrono::milliseconds(10), std::chrono::seconds(1));
  std::size_t peak = 0;
  bool forced = false;
  std::vector<std::shared_ptr<Session>> late;
  for (;;) {
    auto now = Clock::now();
    std::size_t count;
    late.clear();
    {
      std::lock_guard lock(state.mutex);
      count = state.sessions.size();
      for (auto& [id, session] : state.sessions) {
        if (Overdue(*session, limits.write_timeout, Ticks(now))) late.push_back(session);
      }
    }
    for (auto& session : late) {
      asio::post(session->socket.get_executor(), [session, write_timeout = limits.write_timeout] {
        if (!Overdue(*session, write_timeout, Ticks(Clock::now()))) return;  // it moved on meanwhile
        Shut(session);
      });
    }

    peak = std::max(peak, count);
    if (peak >= kTrimAfterConnections && count <= peak / 2) {
      ::malloc_trim(0);
      peak = count;
    }

    if (state.stopping) {
      if (count == 0) break;
      const Clock::time_point stopped_at{Clock::duration(state.stopped_at.load())};
      if (!forced && Ticks(now) >= Later(stopped_at, limits.stop_grace)) {
        CloseSessions(state, false);
        forced = true;
      }
    }
    timer_.expires_after(state.stopping ? std::chrono::milliseconds(20) : tick);
    co_await timer_.async_wait(kAwait);
  }
}

void CloseSessions(ListenerState& state, bool idle_only) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(state.mutex);
    for (auto& [id, session] : state.sessions) all.push_back(session);
  }
  for (auto& session : all) {
    asio::post(session->socket.get_executor(), [session, idle_only] {
      if (idle_only && session->busy) return;  // it closes itself after its answer
      Shut(session);
    });
  }
}

std::size_t Evict(ListenerState& state, std::size_t count) {
  const std::int64_t stuck_since = Ticks(Clock::now() - kStuckWrite);
  std::vector<std::pair<std::shared_ptr<Session>, bool>> chosen;  // and whether it is stuck writing
  {
    std::lock_guard lock(state.mutex);
    for (bool stuck : {true, false}) {
      for (auto& [id, session] : state.sessions) {
        if (chosen.size() == count) break;
        bool fits = stuck ? session->write_since.load(std::memory_order_relaxed) <= stuck_since
                          : !session->busy.load(std::memory_order_relaxed);
        if (!fits || session->evicting.exchange(true)) continue;
        chosen.emplace_back(session, stuck);
      }
    }
  }
  for (auto& [session, stuck] : chosen) {
    asio::post(session->socket.get_executor(), [session, stuck, stuck_since] {
      if (stuck) {
        // Its answer cannot be delivered anyway, unless the write has
        // moved on meanwhile.
        if (session->write_since <= stuck_since) {
          Shut(session);
        } else {
          session->evicting = false;
        }
        return;
      }
      if (session->busy) {
        session->evicting = false;  // it became busy meanwhile; another is picked next time
        return;
      }
      // Not closed here: a request read a moment ago may be waiting in the
      // loop's queue for its session, and would be lost. The session reads
      // what has arrived and closes at its next wait for bytes.
      session->evicted = true;
      error_code ignored;
      session->socket.cancel(ignored);
    });
  }
  return chosen.size();
}

}  // namespace mailgauge::http::detail
