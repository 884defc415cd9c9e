// The listener's housekeeping over all its connections: the sweeper that
// closes connections past their deadlines and winds serving down after a
// stop, and the two ways of closing connections from outside them (all or
// the idle ones, at a stop; a few, to make room near the descriptor limit).
//
// Internal to the listener. The sweeper runs on the accept loop; the
// functions may be called from any thread and post the closing itself to
// each connection's loop.
#pragma once

#include <cstddef>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/session.h"

namespace mailgauge::http::detail {

class Sweeper {
 public:
  // `executor` is the accept loop's.
  explicit Sweeper(boost::asio::any_io_executor executor);

  // Once per tick (a quarter of the shortest deadline, from 10 ms to 1 s):
  // closes the connections past their deadline (of the answer being written,
  // or, between requests, of the request waited for), hands memory back to
  // the system after a burst, and once `state` is stopping, closes what
  // outlasts the grace period. Completes when stopping and every connection
  // has ended.
  boost::asio::awaitable<void> Run(ListenerState& state);

  // Ends the wait for the next tick at once; after a stop the sweeper then
  // looks every 20 ms. On the accept loop.
  void Wake();

 private:
  boost::asio::steady_timer timer_;
};

// Closes every connection, or only those serving no request (`idle_only`;
// the others close themselves after their answer).
void CloseSessions(ListenerState& state, bool idle_only);

// Closes `count` connections: first those whose answer is stuck in its
// write (their clients are not taking what they asked for), then the oldest
// that serve no request; returns how many it found.
std::size_t Evict(ListenerState& state, std::size_t count);

}  // namespace mailgauge::http::detail
