// The HTTP/1.1 listener: accepts connections and serves each one as a
// coroutine of its own, with keep-alive, explicit header and body limits, and
// a 400 answer for a request that cannot be parsed or whose framing is
// ambiguous (a Transfer-Encoding other than a final "chunked", any
// Transfer-Encoding on HTTP/1.0, a missing or repeated Host).
//
// It runs on a set of event loops, each run by exactly one thread: the
// acceptor lives on the first loop and hands the accepted connections to the
// loops in turn; a connection then stays on its loop for good, so nothing on
// the request path needs a strand or a lock.
//
// While a handler runs, the connection is watched for the client going away
// (http/client_watch.h): a pipelined request is kept for the next read, a
// client that has gone gets its handler cancelled (every operation it awaits
// is aborted), and one that has only shut down its sending side is answered.
//
// Time and space: a request must arrive whole within `head_timeout` of its
// first byte (of the accept, for a connection's first request), and a
// kept-alive connection may wait `idle_timeout` for its next request, and an
// answer must be written within `write_timeout`; past any of them the
// connection is closed. Unfinished request heads share a budget of memory; a
// head that would go past it is answered 431. When an accepted connection
// leaves fewer than `descriptor_reserve` descriptors free, a connection
// whose answer has waited a second or more for its client to read is
// closed, or else the oldest connection that is not serving a request (a
// request it has already received is served first), so that monitoring
// traffic always finds room. After a burst of connections ends, the freed
// heap is handed back to the system.
//
// The listener writes the status line, Date, Connection (as keep-alive
// requires) and Content-Length itself; a handler's own headers of those
// names are dropped.
//
// Stop() ends serving in order: no new connections, idle connections closed at
// once, requests in flight given a grace period to finish (their connections
// close after the answer), then whatever is left is closed and its handler
// cancelled.
//
// Its parts, each in a file of its own: the acceptor (http/acceptor.h), the
// connection coroutine (http/connection.h), the departed-client watch, the
// sweeper of deadlines and stops (http/sweeper.h), the state they share
// (http/session.h), and the framing rules, which do no I/O (http/framing.h).
//
// Thread safety: Listen() and LocalEndpoint() are for the owning thread before
// serving; Serve() is started once; Stop() may be called from any thread, any
// number of times. Nothing here blocks an I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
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
  // From a request's first byte (a connection's accept, for its first
  // request) until the request has been read whole.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(60);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(90);
  // How long writing one answer may take: a client that stops reading must
  // not hold its connection for good.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(60);
  // Bytes that all unfinished request heads together may hold beyond the
  // first few kilobytes of each.
  std::size_t head_budget = 64 * 1024 * 1024;
  // Descriptors to keep free for new connections; 0 takes an eighth of the
  // open-files limit, from 32 to 4096.
  std::size_t descriptor_reserve = 0;
};

class Listener {
 public:
  // `address` is "host:port" ("%s:%d" of the settings): an empty host means
  // every interface, a name is looked up once when listening. Each request
  // goes to `entry`. `loops` are each run by one thread only (see above);
  // there must be at least one, and they must outlive the listener.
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

}  // namespace mailgauge::http
