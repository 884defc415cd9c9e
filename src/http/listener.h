// The HTTP/1.1 listener: accepts connections and serves each one as a
// coroutine of its own, with keep-alive, explicit header and body limits, and
// a 400 answer for a request that cannot be parsed.
//
// Two ways to run it. Given one io_context, which any number of threads may
// run, every connection gets a strand of its own. Given a set of event loops,
// each run by exactly one thread, the acceptor lives on the first loop and
// hands the accepted connections to the loops in turn; a connection then
// stays on its loop for good, so nothing on the request path needs a strand
// or a lock.
//
// While a handler runs, the connection is watched for the client going away:
// the socket is awaited for readability and peeked; zero bytes (or an error)
// means the client closed, and the handler is cancelled (every operation it
// awaits is aborted). Bytes mean a pipelined request, which stays in the
// socket for the next read.
//
// The listener writes the status line, Date, Connection (as keep-alive
// requires) and Content-Length itself; a handler's own headers of those
// names are dropped.
//
// Stop() ends serving in order: no new connections, idle connections closed at
// once, requests in flight given a grace period to finish (their connections
// close after the answer), then whatever is left is closed, which cancels its
// handler.
//
// Thread safety: Listen() and LocalEndpoint() are for the owning thread before
// serving; Serve() is started once; Stop() may be called from any thread, any
// number of times. Nothing here blocks an I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "http/message.h"
#include "util/status.h"

namespace mailgauge::http {

struct ListenerLimits {
  std::uint32_t header_limit = 64 * 1024;   // bytes of the request line and headers
  std::uint64_t body_limit = 1024 * 1024;   // bytes of a request body
  std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(5);
};

class Listener {
 public:
  // `address` is "host:port" ("%s:%d" of the settings): an empty host means
  // every interface, a name is looked up once when listening. Each request
  // goes to `entry`.
  Listener(boost::asio::io_context& io, std::string address, Handler entry, ListenerLimits limits = {});
  // The same over event loops that are each run by one thread only (see
  // above). `loops` must not be empty; the loops must outlive the listener.
  Listener(std::vector<boost::asio::io_context*> loops, std::string address, Handler entry,
           ListenerLimits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Serves HTTPS with `context` (which must outlive the listener) instead of
  // plain HTTP: each connection starts with the TLS handshake, within a
  // time limit; a client that sends plain HTTP gets a plain-text 400 that
  // says so. Call before Serve().
  void ServeTls(boost::asio::ssl::context& context);

  // Opens, binds and listens. Fails with the system's reason, in the form
  // "listen tcp 127.0.0.1:8080: bind: Address already in use" or
  // "listen tcp: address ::1:80: too many colons in address".
  Status Listen();

  // The bound address (useful with port 0). Valid after a successful Listen().
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Accepts until stopped or until the listening socket fails, then waits for
  // every connection to end. Completes with OK after Stop(), else with the
  // accept error. Precondition: Listen() succeeded.
  boost::asio::awaitable<Status> Serve();

  // Starts the orderly stop described above. Safe from any thread.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Splits "host:port" the way listen addresses are written: "[v6]:port" for
// IPv6, no more than one colon otherwise. Errors read "address X: missing
// port in address" and the like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace mailgauge::http
