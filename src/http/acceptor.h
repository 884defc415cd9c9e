// The listener's acceptor: opens the listening socket and accepts
// connections on the first event loop, handing them to the loops in turn,
// each to be served there by a connection coroutine of its own.
//
// Near the descriptor limit it makes room before taking a connection: when
// the new connection leaves fewer than the reserve of descriptors free, one
// connection is closed (see Evict()); when accepting fails for want of
// descriptors, up to eight. Other passing accept errors are retried after a
// growing pause.
//
// Internal to the listener. Listen() and LocalEndpoint() are for the owning
// thread before serving; Run() and Cancel() run on the first loop.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/session.h"
#include "util/status.h"

namespace mailgauge::http::detail {

class Acceptor {
 public:
  // `loops` must not be empty. `address` as for Listener.
  Acceptor(std::vector<boost::asio::io_context*> loops, std::string address);

  // Opens, binds and listens; the failures are Listener::Listen()'s.
  Status Listen();

  // The bound address, or an empty one before a successful Listen().
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // The first loop's executor, where Run() and Cancel() belong.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Accepts until `state` is stopping or the listening socket fails, then
  // closes the socket. OK when stopped, else "accept tcp <address>: <reason>".
  boost::asio::awaitable<Status> Run(std::shared_ptr<ListenerState> state);

  // Ends a pending accept (Run() then sees the stop).
  void Cancel();

 private:
  boost::asio::any_io_executor NextLoop();

  std::vector<boost::asio::io_context*> loops_;
  std::size_t next_loop_ = 0;  // touched by Run() only
  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string address_;
};

}  // namespace mailgauge::http::detail
