/*
 * Ties the acceptor, the sweeper and the shared state into one object with a single way to stop.
 * Serve runs the accept loop and the sweeper side by side on the acceptor's executor and completes
 * when both have ended. An accept loop that ends for whatever reason goes through Stop, which the
 * owner and the destructor also call.
 */
#include "http/listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/acceptor.h"
#include "http/session.h"
#include "http/sweeper.h"

namespace mailgauge::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace detail;

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(std::vector<asio::io_context*> loops, std::string address, Handler entry, ListenerLimits limits)
      : state(std::make_shared<ListenerState>(std::move(entry), limits)),
        acceptor(std::move(loops), std::move(address)),
        sweeper(acceptor.executor()) {}

  std::shared_ptr<ListenerState> state;  // shared with every connection
  Acceptor acceptor;
  // Must stay declared after the acceptor, whose executor its initialiser reads.
  Sweeper sweeper;

  asio::awaitable<Status> Serve() {
    using namespace asio::experimental::awaitable_operators;
    // Keeps this object alive while the coroutine is suspended, even if the Listener is destroyed
    // meanwhile.
    auto self = shared_from_this();
    co_return co_await (Accept() && sweeper.Run(*state));
  }

  asio::awaitable<Status> Accept() {
    Status outcome = co_await acceptor.Run(state);
    Stop();  // after an accept failure too: the connections wind down the same way
    co_return outcome;
  }

  void Stop() {
    // The exchange lets exactly one caller through, so repeated or concurrent stops do the work
    // once.
    if (state->stopping.exchange(true)) return;
    state->stopped_at = Ticks(Clock::now());
    // Stop may run on another thread, so the acceptor and sweeper are touched only from their
    // executor. The captured pointer keeps both alive until then.
    asio::post(acceptor.executor(), [self = shared_from_this()] {
      self->acceptor.Cancel();
      self->sweeper.Wake();  // the sweeper now polls faster
    });
    CloseSessions(*state, true);
  }
};

Listener::Listener(std::vector<asio::io_context*> loops, std::string address, Handler entry, ListenerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(loops), std::move(address), std::move(entry), limits)) {}

// Only starts the stop and does not wait for connections to end.
Listener::~Listener() { impl_->Stop(); }

Status Listener::Listen() { return impl_->acceptor.Listen(); }

tcp::endpoint Listener::LocalEndpoint() const { return impl_->acceptor.LocalEndpoint(); }

asio::awaitable<Status> Listener::Serve() {
  // The accept loop runs on the acceptor's executor, whatever the caller's
  // executor is.
  co_return co_await asio::co_spawn(impl_->acceptor.executor(), impl_->Serve(), asio::use_awaitable);
}

void Listener::Stop() { impl_->Stop(); }

void Listener::ServeTls(asio::ssl::context& context) { impl_->state->tls = &context; }

}  // namespace mailgauge::http
