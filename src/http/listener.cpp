#include "http/listener.h"

#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "http/framing.h"
#include "http/path.h"
#include "util/host_port.h"
#include "util/quote.h"

namespace mailgauge::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A deadline that never comes, and deadlines as plain numbers so another
// thread can read them.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// `from + span`, held at kNever instead of overflowing.
std::int64_t Later(Clock::time_point from, Clock::duration span) {
  std::int64_t base = Ticks(from);
  std::int64_t add = span.count();
  return add > 0 && base > kNever - add ? kNever : base + add;
}

// Heads up to this size are what ordinary clients send; only what a head
// holds beyond it counts against the shared budget.
constexpr std::size_t kFreeHeadBytes = 4 * 1024;

// An answer whose write has waited this long for the client to read is
// stuck: when descriptors run short, its connection may be closed.
constexpr Clock::duration kStuckWrite = std::chrono::seconds(1);

// After a burst of at least this many connections has mostly ended, the
// allocator is asked to hand its free pages back.
constexpr std::size_t kTrimAfterConnections = 128;

// A few errors are the ordinary end of a connection; anything else is worth a
// line on standard error, in the platform's plain "date time message" form.
void fail(const error_code& ec, const char* what) {
  if (OrdinaryEnd(ec)) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s http: %s: %s\n", stamp, what, ec.message().c_str());
}

// Accept errors that pass (descriptors or buffers running out, a connection
// reset before it was taken): wait a little and accept again.
bool Temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec == error_code(EPROTO, boost::system::system_category()) ||
         ec == error_code(EPERM, boost::system::system_category()) ||
         ec == error_code(ENFILE, boost::system::system_category());
}

bool OutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

// A connection's byte stream: the socket itself, or TLS over it. Reads and
// writes go to whichever it is; the socket stays reachable for what TLS
// does not change (waiting, peeking, shutting down, closing).
class Stream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit Stream(tcp::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }

  asio::ssl::stream<tcp::socket&>& StartTls(asio::ssl::context& context) {
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, context);
    return *tls_;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            socket_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            socket_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // Writes a few bytes at once, for a connection with no write in flight
  // and an idle socket (which takes them without waiting).
  void WriteNow(asio::const_buffer bytes, error_code& ec) {
    if (tls_) {
      asio::write(*tls_, bytes, ec);
    } else {
      socket_.send(bytes, 0, ec);
    }
  }

 private:
  tcp::socket& socket_;
  // On the heap: a plain connection, probes in flight included, then does
  // not carry the TLS stream's few hundred bytes.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;
};

// One connection. Its socket and the plain fields are touched only on its
// executor; the atomics are also read by the sweeper and the accept loop.
struct Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  Stream stream{socket};      // what requests are read from and answers written to
  bool tls = false;           // the stream is TLS: the watch must not read the socket itself
  tcp::endpoint remote;       // looked up once, not per request
  std::string head;           // the status line and headers being written
  beast::flat_buffer buffer;  // bytes read and not yet parsed
  std::size_t charged = 0;    // bytes of `buffer` counted against the head budget

  // Serving a request (from its last byte read to its answer written): such a
  // connection is never closed for being idle or for a late request.
  std::atomic<bool> busy{false};
  // When the connection is closed unless it is busy by then (Ticks()).
  std::atomic<std::int64_t> deadline{kNever};
  // When the write of the answer in hand began (Ticks()); kNever between
  // writes. The write has a deadline of its own, busy or not.
  std::atomic<std::int64_t> write_since{kNever};
  std::atomic<bool> evicting{false};  // picked to make room for a new connection
  bool evicted = false;               // picked, and told so: waits for no more bytes
  bool awaiting_first_byte = false;   // the deadline is the idle one

  // The client-gone watch. Cancelling the session coroutine cancels
  // whatever its handler awaits.
  asio::cancellation_signal cancel;
  unsigned version = 11;            // of the request being handled
  bool handling = false;            // a handler is running
  bool read_wait_pending = false;   // a readability wait is armed
  bool error_wait_pending = false;  // an error wait is armed
  bool half_closed = false;         // the client has sent its last byte
  bool low_water_raised = false;    // TLS: readability waits for the end of the stream
  bool gone = false;                // nobody is left to answer
};

namespace {

// Past the deadline of its answer's write, or, between requests, of the
// request it waits for.
bool Overdue(const Session& session, Clock::duration write_timeout, std::int64_t now) {
  std::int64_t since = session.write_since.load(std::memory_order_relaxed);
  if (since != kNever) return Later(Clock::time_point(Clock::duration(since)), write_timeout) <= now;
  return !session.busy.load(std::memory_order_relaxed) && session.deadline.load(std::memory_order_relaxed) <= now;
}

// The client is gone: the handler, if one runs, is cancelled.
void ClientGone(const std::shared_ptr<Session>& session) {
  if (session->gone) return;
  session->gone = true;
  if (session->handling) session->cancel.emit(asio::cancellation_type::terminal);
}

// Closes the connection; a handler still running is cancelled, as nobody
// can take its answer any more.
void Shut(const std::shared_ptr<Session>& session) {
  error_code ignored;
  session->socket.shutdown(tcp::socket::shutdown_both, ignored);
  session->socket.close(ignored);
  ClientGone(session);
}

// After the end of the stream, only a reset tells a closed peer from one
// that still reads. POLLERR or POLLHUP: the reset has come.
void WatchForReset(const std::shared_ptr<Session>& session) {
  if (session->error_wait_pending) return;
  session->error_wait_pending = true;
  session->socket.async_wait(tcp::socket::wait_error, [session](error_code ec) {
    session->error_wait_pending = false;
    if (!session->handling || session->gone) return;
    if (!ec) {
      pollfd state{session->socket.native_handle(), POLLIN, 0};
      if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)) == 0) {
        WatchForReset(session);  // urgent data, not an error
        return;
      }
    }
    ClientGone(session);
  });
}

// Whether the peer has shut down its sending side, with bytes unread or not.
bool SentItsLastByte(tcp::socket& socket) {
  pollfd state{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// The client has shut down its sending side, or closed. An HTTP/1.1 client
// may be sent interim answers; a closed one resets the connection when it
// gets one. An HTTP/1.0 client may not, so it is answered whatever it did.
void HalfClosed(const std::shared_ptr<Session>& session) {
  session->half_closed = true;
  if (session->version < 11) return;
  error_code ec;
  session->stream.WriteNow(asio::buffer(kContinue), ec);
  if (ec) {
    ClientGone(session);
    return;
  }
  WatchForReset(session);
}

// Watches `session` for the client going away while its handler runs. The
// socket is awaited for readability and read without blocking: bytes are a
// pipelined request and are kept for the next read, the end of the stream
// goes to HalfClosed(), and an error (a reset, or the socket closed under
// us) means the client is gone. Past `keep_limit` buffered bytes the socket
// is left unread and only a reset is watched for.
//
// Plain waits rather than a coroutine keep a request in flight small. A wait
// is not cancelled when the handler finishes: it stays armed and completes,
// harmlessly, when the next request arrives, which costs less than
// cancelling it each time. At most one wait of each kind is armed at once.
void WatchClientGone(const std::shared_ptr<Session>& session, std::size_t keep_limit) {
  if (session->read_wait_pending || session->half_closed || session->gone) return;
  session->read_wait_pending = true;
  session->socket.async_wait(tcp::socket::wait_read, [session, keep_limit](error_code ec) {
    session->read_wait_pending = false;
    if (!session->handling || session->gone) return;  // no handler is running
    if (ec) {
      ClientGone(session);
      return;
    }
    if (session->tls) {
      // The bytes are TLS records, which only the TLS stream may read: a
      // peek finds the end of the stream. Bytes are a pipelined request or
      // the client's closing alert; POLLRDHUP tells whether its last byte
      // came with them. Either way no more readability is worth waiting for.
      char byte;
      error_code peek_ec;
      std::size_t n = session->socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
      if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) {
        WatchClientGone(session, keep_limit);
      } else if (peek_ec == asio::error::eof || (!peek_ec && (n == 0 || SentItsLastByte(session->socket)))) {
        HalfClosed(session);
      } else if (peek_ec) {
        ClientGone(session);
      } else if (!session->low_water_raised) {
        // Bytes alone: wait on for the end of the stream (or a reset)
        // without waking for every byte, by asking for more than a client
        // would pipeline; the end of the stream wakes a reader regardless.
        // A quarter of the receive buffer: the kernel grows the buffer to
        // hold about twice the mark, and a larger mark would let one client
        // park megabytes in it.
        int buffer = 0;
        socklen_t size = sizeof buffer;
        ::getsockopt(session->socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, &size);
        int mark = std::max(buffer / 4, 1);
        session->low_water_raised =
            ::setsockopt(session->socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0;
        if (session->low_water_raised) {
          WatchClientGone(session, keep_limit);
        } else {
          WatchForReset(session);
        }
      } else {
        WatchForReset(session);
      }
      return;
    }
    for (;;) {
      if (session->buffer.size() >= keep_limit) {
        WatchForReset(session);
        return;
      }
      std::size_t room = std::min<std::size_t>(keep_limit - session->buffer.size(), 4096);
      error_code read_ec;
      std::size_t n = session->socket.receive(session->buffer.prepare(room), 0, read_ec);
      if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
        WatchClientGone(session, keep_limit);
        return;
      }
      if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
        HalfClosed(session);
        return;
      }
      if (read_ec) {
        ClientGone(session);
        return;
      }
      session->buffer.commit(n);
    }
  });
}

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(std::vector<asio::io_context*> loops_in, std::string address, Handler entry, ListenerLimits limits)
      : loops(std::move(loops_in)), accept_executor(loops.front()->get_executor()), acceptor(accept_executor),
        sweep_timer(accept_executor), address(std::move(address)), entry(std::move(entry)), limits(limits) {}

  // Loops run by one thread each; a connection stays on the loop it is
  // handed to.
  std::vector<asio::io_context*> loops;
  std::size_t next_loop = 0;  // touched by the accept loop only
  asio::any_io_executor accept_executor;
  tcp::acceptor acceptor;
  asio::steady_timer sweep_timer;  // touched on accept_executor only
  std::string address;
  Handler entry;
  ListenerLimits limits;
  asio::ssl::context* tls = nullptr;  // serve HTTPS with this context
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> stopped_at{kNever};
  std::atomic<std::size_t> head_bytes{0};  // charged against limits.head_budget

  std::mutex mutex;  // guards sessions
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;  // in the order of their accept

  Status Listen();
  asio::awaitable<Status> Serve();
  asio::awaitable<Status> Accept();
  asio::awaitable<void> Sweep();
  void Stop();
  void CloseSessions(bool idle_only);
  std::size_t Evict(std::size_t count);
  bool Charge(Session& session, bool head_unfinished);
  asio::any_io_executor NextConnectionExecutor() {
    asio::io_context* loop = loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    return loop->get_executor();
  }

  asio::awaitable<void> RunSession(std::shared_ptr<Session> session, std::uint64_t id);
  asio::awaitable<error_code> Write(Session& session, const Request* request, Response& response, bool keep_alive);
  asio::awaitable<void> Linger(Session& session);
  asio::awaitable<error_code> ReadRequest(Session& session, Request& request, std::optional<Response>& refusal);
  asio::awaitable<void> Refuse(Session& session, const Request* request, Response answer);
  asio::awaitable<bool> Handshake(Session& session);
};

Status Listener::Impl::Listen() {
  const auto split = util::SplitHostPort(address);
  if (!split) return Status::Error(fmt::format("listen tcp: address {}: {}", address, split.status().message()));
  const std::string host(split->host);
  const std::string_view port_text = split->port;
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Status::Error(fmt::format("listen tcp: address {}: invalid port", port_text));
  }

  // inet_pton and getaddrinfo read the host as a C string, which would end
  // at a NUL byte (YAML can write one): such a host names nothing.
  if (host.find('\0') != std::string::npos) {
    return Status::Error(fmt::format("listen tcp: lookup {}: no such host", util::EscapeForLog(host)));
  }
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port)),
                  tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port))};
  } else if (error_code bad; asio::ip::make_address(host, bad), !bad) {
    candidates = {tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port))};
  } else {
    // A name: looked up once, before serving starts, so blocking is harmless.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      return Status::Error(fmt::format("listen tcp: lookup {}: {}", host, gai_strerror(rc)));
    }
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof(sockaddr_in6)));
      ep.port(static_cast<unsigned short>(port));
      candidates.push_back(ep);
    }
    freeaddrinfo(found);
    // IPv4 first, as most clients of a name like "localhost" expect.
    std::stable_partition(candidates.begin(), candidates.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
    if (candidates.size() > 1) candidates.resize(1);
  }

  Status last;
  for (const tcp::endpoint& endpoint : candidates) {
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      last = Status::Error(fmt::format("listen tcp {}: socket: {}", address, ec.message()));
      continue;  // e.g. no IPv6 on this machine: try the next candidate
    }
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) {
      acceptor.close();
      return Status::Error(fmt::format("listen tcp {}: bind: {}", address, ec.message()));
    }
    // A monitoring system may open thousands of probe connections at once;
    // the kernel caps the backlog at net.core.somaxconn.
    constexpr int kListenBacklog = 65535;
    if (acceptor.listen(kListenBacklog, ec); ec) {
      acceptor.close();
      return Status::Error(fmt::format("listen tcp {}: listen: {}", address, ec.message()));
    }
    return Status::Ok();
  }
  return last;
}

asio::awaitable<Status> Listener::Impl::Serve() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  co_return co_await (Accept() && Sweep());
}

asio::awaitable<Status> Listener::Impl::Accept() {
  Status outcome;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer(accept_executor);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(NextConnectionExecutor(), kAwait);
    if (stopping) break;
    if (ec) {
      if (Temporary(ec)) {
        // Out of descriptors: idle connections make room for the ones
        // waiting, which may be the monitoring system's own; retry as soon
        // as they are closed.
        if (OutOfDescriptors(ec) && Evict(8) > 0) {
          backoff = std::chrono::milliseconds(1);
        } else {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
          fail(ec, "accept");
        }
        timer.expires_after(backoff);
        co_await timer.async_wait(kAwait);
        continue;
      }
      outcome = Status::Error(fmt::format("accept tcp {}: {}", address, ec.message()));
      break;
    }
    backoff = std::chrono::milliseconds(0);

    // The kernel hands out the lowest free descriptor, so this one's number
    // tells how full the table is.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      auto limit = static_cast<std::size_t>(files.rlim_cur);
      std::size_t reserve =
          limits.descriptor_reserve ? limits.descriptor_reserve : std::clamp<std::size_t>(limit / 8, 32, 4096);
      if (static_cast<std::size_t>(socket.native_handle()) + reserve >= limit) Evict(1);
    }

    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // the client-gone watch reads without waiting
    auto session = std::make_shared<Session>(std::move(socket));
    session->remote = session->socket.remote_endpoint(ignored);
    session->deadline = Later(Clock::now(), limits.head_timeout);
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = next_id++;
      sessions.emplace(id, session);
    }
    // The session's signal cancels the coroutine when its client leaves. The
    // completion handler keeps the session (and so the signal) alive until
    // the coroutine machinery has let go of it.
    auto executor = session->socket.get_executor();
    auto slot = session->cancel.slot();
    asio::co_spawn(executor, RunSession(session, id),
                   asio::bind_cancellation_slot(slot, [session](std::exception_ptr) {}));
  }
  error_code ignored;
  acceptor.close(ignored);
  Stop();  // after an accept failure too: the connections wind down the same way
  co_return outcome;
}

// Once per tick: closes connections past their deadline, hands memory back
// after a burst, and while stopping closes what outlasts the grace period,
// until every connection has ended.
asio::awaitable<void> Listener::Impl::Sweep() {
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
      std::lock_guard lock(mutex);
      count = sessions.size();
      for (auto& [id, session] : sessions) {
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

    if (stopping) {
      if (count == 0) break;
      if (!forced && Ticks(now) >= Later(Clock::time_point(Clock::duration(stopped_at.load())), limits.stop_grace)) {
        CloseSessions(false);
        forced = true;
      }
    }
    sweep_timer.expires_after(stopping ? std::chrono::milliseconds(20) : tick);
    co_await sweep_timer.async_wait(kAwait);
  }
}

void Listener::Impl::Stop() {
  if (stopping.exchange(true)) return;
  stopped_at = Ticks(Clock::now());
  asio::post(accept_executor, [self = shared_from_this()] {
    error_code ignored;
    self->acceptor.cancel(ignored);
    self->sweep_timer.cancel();  // the sweeper now polls faster
  });
  CloseSessions(true);
}

void Listener::Impl::CloseSessions(bool idle_only) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mutex);
    for (auto& [id, session] : sessions) all.push_back(session);
  }
  for (auto& session : all) {
    asio::post(session->socket.get_executor(), [session, idle_only] {
      if (idle_only && session->busy) return;  // it closes itself after its answer
      Shut(session);
    });
  }
}

// Closes `count` connections: first those whose answer is stuck in its
// write (their clients are not taking what they asked for), then the oldest
// that serve no request; returns how many it found.
std::size_t Listener::Impl::Evict(std::size_t count) {
  const std::int64_t stuck_since = Ticks(Clock::now() - kStuckWrite);
  std::vector<std::pair<std::shared_ptr<Session>, bool>> chosen;  // and whether it is stuck writing
  {
    std::lock_guard lock(mutex);
    for (bool stuck : {true, false}) {
      for (auto& [id, session] : sessions) {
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

// Counts what `session`'s buffer holds beyond the free allowance against the
// head budget while its head is unfinished, and releases it otherwise.
// False when the budget cannot take the growth (nothing is charged then).
bool Listener::Impl::Charge(Session& session, bool head_unfinished) {
  std::size_t capacity = session.buffer.capacity();
  std::size_t want = head_unfinished && capacity > kFreeHeadBytes ? capacity - kFreeHeadBytes : 0;
  if (want > session.charged) {
    std::size_t more = want - session.charged;
    if (head_bytes.fetch_add(more) + more > limits.head_budget) {
      head_bytes.fetch_sub(more);
      return false;
    }
  } else {
    head_bytes.fetch_sub(session.charged - want);
  }
  session.charged = want;
  return true;
}

asio::awaitable<error_code> Listener::Impl::Write(Session& session, const Request* request, Response& response,
                                                  bool keep_alive) {
  unsigned version = request ? request->message.version() : 11;
  std::string& head = session.head;
  WriteHead(version, response, keep_alive, HttpDate(), head);
  bool head_only = HeadOnly(request && request->message.method() == bhttp::verb::head, response.status);
  error_code ec;
  session.write_since = Ticks(Clock::now());  // the sweeper closes the connection past the write's deadline
  if (head_only) {
    std::tie(ec, std::ignore) = co_await asio::async_write(session.stream, asio::buffer(head), kAwait);
  } else {
    // One gather write: the body goes out from where the handler left it.
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(response.body)};
    std::tie(ec, std::ignore) = co_await asio::async_write(session.stream, buffers, kAwait);
  }
  session.write_since = kNever;
  if (ec && response.on_write_error) response.on_write_error(ec);
  co_return ec;
}

// After an answer that closes the connection, the client may still be
// sending (the rest of a bad request). Closing with unread bytes would reset
// the connection and could destroy the answer in flight, so read and drop
// what comes for a short while first.
asio::awaitable<void> Listener::Impl::Linger(Session& session) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  session.socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [&]() -> asio::awaitable<void> {
    std::array<char, 4096> sink;
    for (std::size_t total = 0; total < 256 * 1024;) {
      auto [ec, n] = co_await session.socket.async_read_some(asio::buffer(sink), kAwait);
      if (ec) co_return;
      total += n;
    }
  };
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::milliseconds(500));
  try {
    co_await (drain() || timer.async_wait(asio::use_awaitable));
  } catch (const std::exception&) {
  }
}

// Reads one request into `request.message`, first from what the session's
// buffer holds. The parser lives in this short-lived frame (recycled by the
// thread), not in the session's. A request whose framing is refused leaves
// its answer in `refusal`.
asio::awaitable<error_code> Listener::Impl::ReadRequest(Session& session, Request& request,
                                                        std::optional<Response>& refusal) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(limits.header_limit);
  parser.body_limit(limits.body_limit);
  beast::flat_buffer& buffer = session.buffer;
  for (;;) {
    if (buffer.size() > 0) {
      if (session.awaiting_first_byte) {  // the idle wait is over: the head has its own time
        session.awaiting_first_byte = false;
        session.deadline = Later(Clock::now(), limits.head_timeout);
      }
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec) continue;
    }
    auto space = buffer.prepare(beast::read_size(buffer, 65536));
    if (!Charge(session, true)) co_return bhttp::error::header_limit;
    if (session.evicted) {
      // Picked to make room: bytes already here are still taken (the socket
      // never blocks), but the connection waits for no more.
      error_code ec;
      const std::size_t n = session.tls ? 0 : session.socket.receive(space, 0, ec);
      if (n == 0) co_return asio::error::operation_aborted;
      buffer.commit(n);
      continue;
    }
    auto [ec, n] = co_await session.stream.async_read_some(space, kAwait);
    if (ec == asio::error::operation_aborted && session.evicted) continue;  // woken to close
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : bhttp::error::partial_message;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
  Charge(session, false);

  if ((refusal = RefuseFraming(parser.get().base()))) co_return error_code{};
  error_code ec;
  if (!parser.is_done()) {
    if (WantsContinue(parser.get())) {
      std::tie(ec, std::ignore) = co_await asio::async_write(session.stream, asio::buffer(kContinue), kAwait);
    }
    if (!ec) std::tie(ec, std::ignore) = co_await bhttp::async_read(session.stream, buffer, parser, kAwait);
  }
  if (!ec) request.message = parser.release();
  co_return ec;
}

// The TLS handshake of a new connection, within a time limit. A client
// that speaks plain HTTP instead gets a plain 400 that says so (the first
// byte of a TLS connection is 0x16, a handshake record; an HTTP request
// starts with a letter). False when the connection is to be closed.
asio::awaitable<bool> Listener::Impl::Handshake(Session& session) {
  using namespace asio::experimental::awaitable_operators;
  constexpr std::chrono::seconds kHandshakeLimit{10};
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, kHandshakeLimit);
  auto first = co_await (session.socket.async_wait(tcp::socket::wait_read, kAwait) || timer.async_wait(kAwait));
  if (first.index() != 0 || std::get<0>(first) != std::tuple<error_code>{}) co_return false;
  unsigned char byte = 0;
  error_code ec;
  const std::size_t n = session.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec || n == 0) co_return false;
  if (byte != 0x16) {
    co_await asio::async_write(session.socket, asio::buffer(kPlainHttpToHttps), kAwait);
    co_await Linger(session);
    co_return false;
  }
  auto& tls = session.stream.StartTls(*this->tls);
  session.tls = true;
  auto shaken = co_await (tls.async_handshake(asio::ssl::stream_base::server, kAwait) || timer.async_wait(kAwait));
  co_return shaken.index() == 0 && std::get<0>(shaken) == std::tuple<error_code>{};
}

// Answers a request that cannot be served and lets the connection wind down.
asio::awaitable<void> Listener::Impl::Refuse(Session& session, const Request* request, Response answer) {
  co_await Write(session, request, answer, false);
  co_await Linger(session);
}

asio::awaitable<void> Listener::Impl::RunSession(std::shared_ptr<Session> session, std::uint64_t id) {
  auto self = shared_from_this();  // declared first: outlives `forget`
  struct Forget {
    Impl* impl;
    Session& session;
    std::uint64_t id;
    ~Forget() {
      impl->Charge(session, false);
      std::lock_guard lock(impl->mutex);
      impl->sessions.erase(id);
    }
  } forget{this, *session, id};

  // The pipelined bytes the client-gone watch may keep for the next read.
  const std::size_t keep_limit = std::max<std::size_t>(limits.header_limit, 1);
  try {
    // co_await results are taken into plain locals first: g++ 12 can
    // destroy a temporary twice when a co_await stands inside a braced
    // initialiser.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    bool serving = tls == nullptr || co_await Handshake(*session);
    while (serving && !stopping) {
      session->busy = false;
      Request request;
      std::optional<Response> refusal;
      error_code read_ec = co_await ReadRequest(*session, request, refusal);
      session->busy = true;
      session->deadline = kNever;
      if (read_ec) {
        if (auto answer = AnswerForReadError(read_ec)) {
          co_await Refuse(*session, nullptr, std::move(*answer));
        } else {
          fail(read_ec, "read");
        }
        break;
      }
      if (refusal) {
        co_await Refuse(*session, nullptr, std::move(*refusal));
        break;
      }
      // A probe may keep this request waiting for seconds; the buffer is
      // not needed meanwhile unless a pipelined request sits in it.
      if (session->buffer.size() == 0) session->buffer.shrink_to_fit();

      auto target = ParseTarget(request.message.target());
      if (!target) {
        co_await Refuse(*session, &request, PlainError(400, "400 Bad Request"));
        break;
      }
      request.path = std::move(target->path);
      request.raw_query = std::move(target->raw_query);

      Context context;
      context.executor = executor;
      context.remote = session->remote;

      // The handler runs in this coroutine; the watch cancels it if the
      // client leaves.
      session->version = request.message.version();
      session->handling = true;
      WatchClientGone(session, keep_limit);
      Response response;
      try {
        response = co_await entry(request, context);
      } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted) {  // aborted: the client went away
          std::fprintf(stderr, "http: handler for %s failed: %s\n", request.path.c_str(), e.what());
        }
        response = PlainError(500, "500 Internal Server Error\n");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "http: handler for %s failed: %s\n", request.path.c_str(), e.what());
        response = PlainError(500, "500 Internal Server Error\n");
      }
      session->handling = false;
      if (session->gone) break;  // nobody is left to answer
      if (session->low_water_raised) {
        int one = 1;
        ::setsockopt(session->socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        session->low_water_raised = false;
      }

      // A client that has sent its last byte gets the answers to what it
      // sent, the last one closing the connection.
      bool keep_alive =
          KeepAlive(request.message.keep_alive(), stopping, session->half_closed, session->buffer.size() > 0);
      if (auto werr = co_await Write(*session, &request, response, keep_alive); werr) {
        fail(werr, "write");
        break;
      }
      if (!keep_alive) {
        error_code ignored;
        session->socket.shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
      // Idle until the next request begins, unless it is already here.
      session->awaiting_first_byte = session->buffer.size() == 0;
      session->deadline =
          Later(Clock::now(), session->awaiting_first_byte ? limits.idle_timeout : limits.head_timeout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: connection failed: %s\n", e.what());
  }
  error_code ignored;
  session->socket.close(ignored);
}

Listener::Listener(std::vector<asio::io_context*> loops, std::string address, Handler entry, ListenerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(loops), std::move(address), std::move(entry), limits)) {}

Listener::~Listener() { impl_->Stop(); }

Status Listener::Listen() { return impl_->Listen(); }

tcp::endpoint Listener::LocalEndpoint() const {
  error_code ignored;
  return impl_->acceptor.local_endpoint(ignored);
}

asio::awaitable<Status> Listener::Serve() {
  // The accept loop runs on the acceptor's executor, whatever the caller's
  // executor is.
  co_return co_await asio::co_spawn(impl_->accept_executor, impl_->Serve(), asio::use_awaitable);
}

void Listener::Stop() { impl_->Stop(); }

void Listener::ServeTls(asio::ssl::context& context) { impl_->tls = &context; }

}  // namespace mailgauge::http
