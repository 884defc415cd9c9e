#include "http/connection.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/client_watch.h"
#include "http/framing.h"
#include "http/path.h"

namespace mailgauge::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Writes the answer under the write deadline (the sweeper's watch over
// `write_since`); a failed write is reported to the answer's callback.
asio::awaitable<error_code> Write(Session& session, const Request* request, Response& response, bool keep_alive) {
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
asio::awaitable<void> Linger(Session& session) {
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
asio::awaitable<error_code> ReadRequest(ListenerState& state, Session& session, Request& request,
                                        std::optional<Response>& refusal) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(state.limits.header_limit);
  parser.body_limit(state.limits.body_limit);
  beast::flat_buffer& buffer = session.buffer;
  for (;;) {
    if (buffer.size() > 0) {
      if (session.awaiting_first_byte) {  // the idle wait is over: the head has its own time
        session.awaiting_first_byte = false;
        session.deadline = Later(Clock::now(), state.limits.head_timeout);
      }
      error_code ec;
      buffer.consume(parser.put(buffer.data(), ec));
      if (!ec && parser.is_header_done()) break;
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec) continue;
    }
    auto space = buffer.prepare(beast::read_size(buffer, 65536));
    if (!state.Charge(session, true)) co_return bhttp::error::header_limit;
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
  state.Charge(session, false);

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
asio::awaitable<bool> Handshake(Session& session, asio::ssl::context& context) {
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
  auto& tls = session.stream.StartTls(context);
  session.tls = true;
  auto shaken = co_await (tls.async_handshake(asio::ssl::stream_base::server, kAwait) || timer.async_wait(kAwait));
  co_return shaken.index() == 0 && std::get<0>(shaken) == std::tuple<error_code>{};
}

// Answers a request that cannot be served and lets the connection wind down.
asio::awaitable<void> Refuse(Session& session, const Request* request, Response answer) {
  co_await Write(session, request, answer, false);
  co_await Linger(session);
}

}  // namespace

asio::awaitable<void> RunConnection(std::shared_ptr<ListenerState> state, std::shared_ptr<Session> session,
                                    std::uint64_t id) {
  // `state` is a parameter, so it outlives `forget`.
  struct Forget {
    ListenerState& state;
    Session& session;
    std::uint64_t id;
    ~Forget() {
      state.Charge(session, false);
      std::lock_guard lock(state.mutex);
      state.sessions.erase(id);
    }
  } forget{*state, *session, id};

  // The pipelined bytes the client-gone watch may keep for the next read.
  const std::size_t keep_limit = std::max<std::size_t>(state->limits.header_limit, 1);
  try {
    // co_await results are taken into plain locals first: g++ 12 can
    // destroy a temporary twice when a co_await stands inside a braced
    // initialiser.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    bool serving = state->tls == nullptr || co_await Handshake(*session, *state->tls);
    while (serving && !state->stopping) {
      session->busy = false;
      Request request;
      std::optional<Response> refusal;
      error_code read_ec = co_await ReadRequest(*state, *session, request, refusal);
      session->busy = true;
      session->deadline = kNever;
      if (read_ec) {
        if (auto answer = AnswerForReadError(read_ec)) {
          co_await Refuse(*session, nullptr, std::move(*answer));
        } else {
          Fail(read_ec, "read");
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
        response = co_await state->entry(request, context);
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
      WatchEnded(*session);

      // A client that has sent its last byte gets the answers to what it
      // sent, the last one closing the connection.
      bool keep_alive =
          KeepAlive(request.message.keep_alive(), state->stopping, session->half_closed, session->buffer.size() > 0);
      if (auto werr = co_await Write(*session, &request, response, keep_alive); werr) {
        Fail(werr, "write");
        break;
      }
      if (!keep_alive) {
        error_code ignored;
        session->socket.shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
      // Idle until the next request begins, unless it is already here.
      session->awaiting_first_byte = session->buffer.size() == 0;
      session->deadline = Later(Clock::now(), session->awaiting_first_byte ? state->limits.idle_timeout
                                                                           : state->limits.head_timeout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: connection failed: %s\n", e.what());
  }
  error_code ignored;
  session->socket.close(ignored);
}

}  // namespace mailgauge::http::detail
