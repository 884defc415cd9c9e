#include "http/listener.h"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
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
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "http/path.h"

namespace mailgauge::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A few errors are the ordinary end of a connection; anything else is worth a
// line on standard error, in the platform's plain "date time message" form.
void fail(const error_code& ec, const char* what) {
  if (ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return;
  }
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

// The answer to a request that could not be read, if it deserves one.
std::optional<Response> AnswerForReadError(const error_code& ec) {
  if (ec.category() != error_code(bhttp::error::end_of_stream).category() ||  // not a parse error
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  if (ec == bhttp::error::header_limit) return PlainError(431, "431 Request Header Fields Too Large");
  if (ec == bhttp::error::body_limit) return PlainError(413, "413 Request Entity Too Large");
  return PlainError(400, "400 Bad Request");
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto error = [&](std::string_view why) { return Status::Error(fmt::format("address {}: {}", address, why)); };
  std::size_t last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) return error("missing port in address");
  std::string_view host;
  std::size_t bracket_from = 0, close_from = 0;
  if (address.front() == '[') {
    std::size_t end = address.find(']');
    if (end == std::string_view::npos) return error("missing ']' in address");
    if (end + 1 == address.size()) return error("missing port in address");
    if (end + 1 != last_colon) {
      return error(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = address.substr(1, end - 1);
    bracket_from = 1;
    close_from = end + 1;
  } else {
    host = address.substr(0, last_colon);
    if (host.find(':') != std::string_view::npos) return error("too many colons in address");
  }
  if (address.find('[', bracket_from) != std::string_view::npos) return error("unexpected '[' in address");
  if (address.find(']', close_from) != std::string_view::npos) return error("unexpected ']' in address");
  return std::pair{std::string(host), std::string(address.substr(last_colon + 1))};
}

// A connection's byte stream: the socket itself, or TLS over it. Reads and
// writes go to whichever it is; the socket stays reachable for what TLS
// does not change (waiting, peeking, shutting down, closing).
class Stream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit Stream(tcp::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }

  asio::ssl::stream<tcp::socket&>& StartTls(asio::ssl::context& context) { return tls_.emplace(socket_, context); }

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

 private:
  tcp::socket& socket_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
};

// One connection. Its socket and fields are touched only on its executor.
struct Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  Stream stream{socket};  // what requests are read from and answers written to
  tcp::endpoint remote;  // looked up once, not per request
  std::string head;      // the status line and headers being written
  bool busy = false;     // a request has been read and is not yet answered

  // The client-gone watch. Cancelling the session coroutine cancels
  // whatever its handler awaits.
  asio::cancellation_signal cancel;
  bool watching = false;      // a handler is running
  bool wait_pending = false;  // a readability wait is armed
  bool gone = false;          // the client went away while a handler ran
};

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(asio::io_context& io, std::string address, Handler entry, ListenerLimits limits)
      : shared_io(&io), accept_executor(asio::make_strand(io)), acceptor(accept_executor),
        address(std::move(address)), entry(std::move(entry)), limits(limits) {}
  Impl(std::vector<asio::io_context*> loops_in, std::string address, Handler entry, ListenerLimits limits)
      : loops(std::move(loops_in)), accept_executor(loops.front()->get_executor()), acceptor(accept_executor),
        address(std::move(address)), entry(std::move(entry)), limits(limits) {}

  // Either one io_context shared by many threads (connections on strands) or
  // loops run by one thread each (connections pinned to a loop).
  asio::io_context* shared_io = nullptr;
  std::vector<asio::io_context*> loops;
  std::size_t next_loop = 0;  // touched by the accept loop only
  asio::any_io_executor accept_executor;
  tcp::acceptor acceptor;
  std::string address;
  Handler entry;
  ListenerLimits limits;
  asio::ssl::context* tls = nullptr;  // serve HTTPS with this context
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards sessions
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;

  Status Listen();
  asio::awaitable<Status> Serve();
  void Stop();
  void CloseSessions(bool idle_only);
  std::size_t SessionCount() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
  asio::any_io_executor NextConnectionExecutor() {
    if (shared_io) return asio::make_strand(*shared_io);
    asio::io_context* loop = loops[next_loop];
    next_loop = (next_loop + 1) % loops.size();
    return loop->get_executor();
  }

  asio::awaitable<void> RunSession(std::shared_ptr<Session> session, std::uint64_t id);
  asio::awaitable<error_code> Write(Session& session, const Request* request, Response& response, bool keep_alive);
  asio::awaitable<void> Linger(Session& session);
  asio::awaitable<error_code> ReadRequest(Session& session, beast::flat_buffer& buffer, Request& request);
  asio::awaitable<void> Refuse(Session& session, const Request* request, Response answer);
  asio::awaitable<bool> Handshake(Session& session);
};

Status Listener::Impl::Listen() {
  auto split = SplitHostPort(address);
  if (!split) return Status::Error("listen tcp: " + split.status().message());
  const auto& [host, port_text] = split.value();
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Status::Error(fmt::format("listen tcp: address {}: invalid port", port_text));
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
  auto self = shared_from_this();
  Status outcome;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer(accept_executor);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(NextConnectionExecutor(), kAwait);
    if (stopping) break;
    if (ec) {
      if (Temporary(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        fail(ec, "accept");
        timer.expires_after(backoff);
        co_await timer.async_wait(kAwait);
        continue;
      }
      outcome = Status::Error(fmt::format("accept tcp {}: {}", address, ec.message()));
      break;
    }
    backoff = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // the client-gone peek must never block
    auto session = std::make_shared<Session>(std::move(socket));
    session->remote = session->socket.remote_endpoint(ignored);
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

  // Let the connections finish; after the grace period close what is left.
  // Sessions end on their own strands, so a short poll is simpler and safer
  // than signalling across threads, and it only runs while stopping.
  auto grace_end = std::chrono::steady_clock::now() + limits.stop_grace;
  bool forced = false;
  while (SessionCount() > 0) {
    if (!forced && std::chrono::steady_clock::now() >= grace_end) {
      CloseSessions(false);
      forced = true;
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kAwait);
  }
  co_return outcome;
}

void Listener::Impl::Stop() {
  if (stopping.exchange(true)) return;
  asio::post(accept_executor, [self = shared_from_this()] {
    error_code ignored;
    self->acceptor.cancel(ignored);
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
    auto executor = session->socket.get_executor();
    asio::post(executor, [session, idle_only] {
      if (idle_only && session->busy) return;  // it closes itself after its answer
      error_code ignored;
      session->socket.shutdown(tcp::socket::shutdown_both, ignored);
      session->socket.close(ignored);
    });
  }
}

namespace {

// Watches `session` for the client going away while its handler runs: when
// the socket turns readable and a peek finds the end of the stream (or the
// wait or the peek fails, e.g. the socket was closed under us), the session
// coroutine is cancelled. Bytes mean a pipelined request; it stays in the
// socket and the watch ends, as the socket would now always be readable.
//
// A plain wait rather than a coroutine keeps a request in flight small. The
// wait is not cancelled when the handler finishes: it stays armed and
// completes, harmlessly, when the next request arrives, which costs less
// than cancelling it each time. At most one wait is armed at once.
void WatchClientGone(const std::shared_ptr<Session>& session) {
  session->watching = true;
  if (session->wait_pending) return;
  session->wait_pending = true;
  session->socket.async_wait(tcp::socket::wait_read, [session](error_code ec) {
    session->wait_pending = false;
    if (!session->watching) return;  // no handler is running
    if (!ec) {
      char byte;
      error_code peek_ec;
      std::size_t n = session->socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
      if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) {
        WatchClientGone(session);
        return;
      }
      if (!peek_ec && n > 0) {
        session->watching = false;
        return;
      }
    }
    session->watching = false;
    session->gone = true;
    session->cancel.emit(asio::cancellation_type::terminal);
  });
}

// The IMF-fixdate of the current second, built once a second per thread.
std::string_view HttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    auto end = fmt::format_to_n(text.data(), text.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                                kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900,
                                utc.tm_hour, utc.tm_min, utc.tm_sec);
    length = std::min(end.size, text.size());
    cached_second = now;
  }
  return {text.data(), length};
}

// Headers the listener writes itself.
bool OwnedByListener(std::string_view name) {
  return beast::iequals(name, "Date") || beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection");
}

// The status line and headers of `response`, in the order Beast's serializer
// uses: the handler's headers, Date, Connection, Content-Length. Written into
// `head`, whose storage is reused from one answer to the next.
void Head(unsigned version, const Response& response, bool keep_alive, std::string& head) {
  unsigned code = response.status;
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  std::size_t size = 64 + reason.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  head.clear();
  head.reserve(size);
  const char start[] = {'H', 'T', 'T', 'P', '/',
                        static_cast<char>('0' + version / 10), '.', static_cast<char>('0' + version % 10), ' ',
                        static_cast<char>('0' + code / 100), static_cast<char>('0' + (code / 10) % 10),
                        static_cast<char>('0' + code % 10), ' '};
  head.append(start, sizeof start);
  head += reason;
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  for (const auto& [name, value] : response.headers) {
    if (!OwnedByListener(name)) field(name, value);
  }
  field("Date", HttpDate());
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  if (version >= 11 && !keep_alive) field("Connection", "close");
  // Informational, 204 and 304 answers carry no length.
  if (code / 100 != 1 && code != 204 && code != 304) {
    char digits[24];
    auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, response.body.size());
    field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  head += "\r\n";
}

}  // namespace

asio::awaitable<error_code> Listener::Impl::Write(Session& session, const Request* request, Response& response,
                                                  bool keep_alive) {
  unsigned version = request ? request->message.version() : 11;
  std::string& head = session.head;
  Head(version, response, keep_alive, head);
  bool head_only = (request && request->message.method() == bhttp::verb::head) || response.status / 100 == 1 ||
                   response.status == 204 || response.status == 304;
  error_code ec;
  if (head_only) {
    std::tie(ec, std::ignore) = co_await asio::async_write(session.stream, asio::buffer(head), kAwait);
  } else {
    // One gather write: the body goes out from where the handler left it.
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(response.body)};
    std::tie(ec, std::ignore) = co_await asio::async_write(session.stream, buffers, kAwait);
  }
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

// Reads one request into `request.message`. The parser lives in this
// short-lived frame (recycled by the thread), not in the session's.
asio::awaitable<error_code> Listener::Impl::ReadRequest(Session& session, beast::flat_buffer& buffer,
                                                        Request& request) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(limits.header_limit);
  parser.body_limit(limits.body_limit);
  auto [ec, n] = co_await bhttp::async_read_header(session.stream, buffer, parser, kAwait);
  if (!ec && !parser.is_done()) {
    if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      std::tie(ec, std::ignore) = co_await asio::async_write(session.stream, asio::buffer(kContinue), kAwait);
    }
    if (!ec) std::tie(ec, n) = co_await bhttp::async_read(session.stream, buffer, parser, kAwait);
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
    static constexpr std::string_view kPlainHttp =
        "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
    co_await asio::async_write(session.socket, asio::buffer(kPlainHttp), kAwait);
    co_await Linger(session);
    co_return false;
  }
  auto& tls = session.stream.StartTls(*this->tls);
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
    std::uint64_t id;
    ~Forget() {
      std::lock_guard lock(impl->mutex);
      impl->sessions.erase(id);
    }
  } forget{this, id};

  try {
    // co_await results are taken into plain locals first: g++ 12 can
    // destroy a temporary twice when a co_await stands inside a braced
    // initialiser.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    bool serving = tls == nullptr || co_await Handshake(*session);
    beast::flat_buffer buffer;
    while (serving && !stopping) {
      session->busy = false;
      Request request;
      error_code read_ec = co_await ReadRequest(*session, buffer, request);
      session->busy = true;
      if (read_ec) {
        if (auto answer = AnswerForReadError(read_ec)) {
          co_await Refuse(*session, nullptr, std::move(*answer));
        } else {
          fail(read_ec, "read");
        }
        break;
      }
      // A probe may keep this request waiting for seconds; the buffer is
      // not needed meanwhile unless a pipelined request sits in it.
      if (buffer.size() == 0) buffer.shrink_to_fit();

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
      WatchClientGone(session);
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
      session->watching = false;
      if (session->gone) break;  // nobody is left to answer

      bool keep_alive = request.message.keep_alive() && !stopping;
      if (auto werr = co_await Write(*session, &request, response, keep_alive); werr) {
        fail(werr, "write");
        break;
      }
      if (!keep_alive) {
        error_code ignored;
        session->socket.shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: connection failed: %s\n", e.what());
  }
  error_code ignored;
  session->socket.close(ignored);
}

Listener::Listener(asio::io_context& io, std::string address, Handler entry, ListenerLimits limits)
    : impl_(std::make_shared<Impl>(io, std::move(address), std::move(entry), limits)) {}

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
