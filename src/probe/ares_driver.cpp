/*
 * Turns the polling interface of c-ares into a coroutine loop. Each pass asks the channel which
 * sockets it is waiting on, sleeps until one is ready or a time comes, then lets c-ares process
 * them. The query's callback runs inside those processing calls and sets the flag that ends the
 * loop. Descriptors are wrapped anew in each pass, because c-ares may open or close sockets
 * whenever it runs.
 */
#include "probe/ares_driver.h"

#include <ares.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mailgauge::probe {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string AresErrorText(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return "no such host";
    default: {
      std::string text = ares_strerror(status);
      if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

asio::awaitable<Status> DriveAresChannel(ares_channeldata* channel, const bool& done, Clock::time_point until) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  using Descriptor = asio::posix::stream_descriptor;
  using WaitOp = decltype(std::declval<Descriptor&>().async_wait(Descriptor::wait_read, asio::deferred));

  // `done` is tested before cancellation and time, so a query that completed in the last pass
  // gives OK even if `until` has passed meanwhile.
  while (!done) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Status::Error(Status::Kind::kCancelled, "operation canceled");
    }
    const Clock::time_point now = Clock::now();
    if (now >= until) co_return Status::Error(Status::Kind::kTimeout, "i/o timeout");

    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> polled;
    // Held by pointer so that a descriptor keeps its address while the vector grows; the deferred
    // waits refer to it.
    std::vector<std::unique_ptr<Descriptor>> descriptors;
    std::vector<WaitOp> waits;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      const bool readable = ARES_GETSOCK_READABLE(bits, i);
      const bool writable = ARES_GETSOCK_WRITABLE(bits, i);
      if (!readable && !writable) continue;
      polled.push_back(pollfd{sockets[i], static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0)), 0});
      auto descriptor = std::make_unique<Descriptor>(executor);
      boost::system::error_code ec;
      descriptor->assign(sockets[i], ec);
      if (ec) continue;  // c-ares retries on its timer
      if (readable) waits.push_back(descriptor->async_wait(Descriptor::wait_read, asio::deferred));
      if (writable) waits.push_back(descriptor->async_wait(Descriptor::wait_write, asio::deferred));
      descriptors.push_back(std::move(descriptor));
    }

    // With 1 s and 500000 us left until the next retry, the wake time is now + 1.5 s, or `until`
    // if that is earlier.
    timeval next{};
    Clock::time_point wake = until;
    if (timeval* t = ares_timeout(channel, nullptr, &next)) {
      const auto retry = now + std::chrono::seconds(t->tv_sec) + std::chrono::microseconds(t->tv_usec);
      wake = std::min(wake, retry);
    }
    timer.expires_at(wake);
    if (waits.empty()) {
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      // A group completes only after its losing waits are cancelled and finished, so no wait still
      // uses a descriptor when it is released below.
      co_await asio::experimental::make_parallel_group(
          asio::experimental::make_parallel_group(std::move(waits))
              .async_wait(asio::experimental::wait_for_one(), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
    // The sockets stay c-ares's: hand them back before it may close them.
    for (auto& descriptor : descriptors) descriptor->release();

    // The group ends on the first event; a poll with zero timeout finds all sockets that are ready
    // by now, without blocking.
    if (!polled.empty() && ::poll(polled.data(), polled.size(), 0) > 0) {
      for (const pollfd& p : polled) {
        if (done) break;
        if (p.revents == 0) continue;
        // An error or hang-up counts as both directions, so c-ares meets the failure whichever one
        // it was waiting for.
        const bool in = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool out = (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        ares_process_fd(channel, in ? p.fd : ARES_SOCKET_BAD, out ? p.fd : ARES_SOCKET_BAD);
      }
    }
    // Without a socket, c-ares only handles its expired timeouts: it resends or gives up on the
    // query.
    if (!done) ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  co_return Status::Ok();
}

}  // namespace mailgauge::probe
