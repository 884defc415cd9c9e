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
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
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
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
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

// The Date header in the IMF-fixdate form, independent of the locale.
std::string HttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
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

// One connection. Its socket and flags are touched only on its strand.
struct Session {
  explicit Session(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool busy = false;  // a request has been read and is not yet answered
};

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  Impl(asio::io_context& io, std::string address, Handler entry, ListenerLimits limits)
      : io(io), strand(asio::make_strand(io)), acceptor(strand), address(std::move(address)),
        entry(std::move(entry)), limits(limits) {}

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;  // the acceptor's
  tcp::acceptor acceptor;
  std::string address;
  Handler entry;
  ListenerLimits limits;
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

  asio::awaitable<void> RunSession(std::shared_ptr<Session> session, std::uint64_t id);
  asio::awaitable<std::optional<Response>> Answer(Session& session, const Request& request);
  asio::awaitable<error_code> Write(Session& session, const Request* request, Response response, bool keep_alive);
  asio::awaitable<void> Linger(Session& session);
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
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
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
  asio::steady_timer timer(strand);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kAwait);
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
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      id = next_id++;
      sessions.emplace(id, session);
    }
    auto executor = session->socket.get_executor();
    asio::co_spawn(executor, RunSession(std::move(session), id), asio::detached);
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
  asio::post(strand, [self = shared_from_this()] {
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

// Completes when the client has gone away (end of stream or an error); never
// completes while the client is merely quiet or has sent a pipelined request.
asio::awaitable<void> WatchClientGone(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    if (ec) co_return;  // closed under us, or cancelled because the handler is done
    char byte;
    error_code peek_ec;
    std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
    if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) continue;
    if (peek_ec || n == 0) co_return;
    // The next request is already here; it stays in the socket. Stop
    // watching, as the socket would now always be readable.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::steady_timer forever(executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(kAwait);
    co_return;
  }
}

}  // namespace

asio::awaitable<std::optional<Response>> Listener::Impl::Answer(Session& session, const Request& request) {
  using namespace asio::experimental::awaitable_operators;
  // co_await results are taken into plain locals first: g++ 12 can destroy
  // a temporary twice when a co_await stands inside a braced initialiser.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Context context;
  context.executor = executor;
  error_code ignored;
  context.remote = session.socket.remote_endpoint(ignored);

  auto call = [&]() -> asio::awaitable<Response> {
    try {
      co_return co_await entry(request, context);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) {  // aborted: the client went away
        std::fprintf(stderr, "http: handler for %s failed: %s\n", request.path.c_str(), e.what());
      }
      co_return PlainError(500, "500 Internal Server Error\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: handler for %s failed: %s\n", request.path.c_str(), e.what());
      co_return PlainError(500, "500 Internal Server Error\n");
    }
  };
  std::variant<Response, std::monostate> outcome;
  try {
    outcome = co_await (call() || WatchClientGone(session.socket));
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (outcome.index() == 1) co_return std::nullopt;  // the client went away
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<error_code> Listener::Impl::Write(Session& session, const Request* request, Response response,
                                                  bool keep_alive) {
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status),
                                              request ? request->message.version() : 11};
  for (auto& [name, value] : response.headers) message.insert(name, value);
  message.set(bhttp::field::date, HttpDate());
  message.keep_alive(keep_alive);
  message.body() = std::move(response.body);
  message.prepare_payload();
  error_code ec;
  if (request && request->message.method() == bhttp::verb::head) {
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(session.socket, serializer, kAwait);
  } else {
    std::tie(ec, std::ignore) = co_await bhttp::async_write(session.socket, message, kAwait);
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
    beast::flat_buffer buffer;
    while (!stopping) {
      session->busy = false;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(limits.header_limit);
      parser.body_limit(limits.body_limit);
      auto [ec, n] = co_await bhttp::async_read_header(session->socket, buffer, parser, kAwait);
      if (!ec && !parser.is_done()) {
        if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          std::tie(ec, std::ignore) = co_await asio::async_write(session->socket, asio::buffer(kContinue), kAwait);
        }
        if (!ec) std::tie(ec, n) = co_await bhttp::async_read(session->socket, buffer, parser, kAwait);
      }
      session->busy = true;
      if (ec) {
        if (auto answer = AnswerForReadError(ec)) {
          co_await Write(*session, nullptr, std::move(*answer), false);
          co_await Linger(*session);
        } else {
          fail(ec, "read");
        }
        break;
      }

      Request request;
      request.message = parser.release();
      auto target = ParseTarget(request.message.target());
      if (!target) {
        co_await Write(*session, &request, PlainError(400, "400 Bad Request"), false);
        co_await Linger(*session);
        break;
      }
      request.path = std::move(target->path);
      request.raw_query = std::move(target->raw_query);

      std::optional<Response> response = co_await Answer(*session, request);
      if (!response) break;  // nobody is left to answer
      bool keep_alive = request.message.keep_alive() && !stopping;
      if (auto werr = co_await Write(*session, &request, std::move(*response), keep_alive); werr) {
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

Listener::~Listener() { impl_->Stop(); }

Status Listener::Listen() { return impl_->Listen(); }

tcp::endpoint Listener::LocalEndpoint() const {
  error_code ignored;
  return impl_->acceptor.local_endpoint(ignored);
}

asio::awaitable<Status> Listener::Serve() {
  // The accept loop runs on the acceptor's strand, whatever the caller's
  // executor is.
  co_return co_await asio::co_spawn(impl_->strand, impl_->Serve(), asio::use_awaitable);
}

void Listener::Stop() { impl_->Stop(); }

}  // namespace mailgauge::http
