// What the listener's parts share about connections: one connection's state
// (`Session`, with its byte stream), the state of the listener as a whole that
// every connection reads (`ListenerState`: limits, handler, the stop flag,
// the table of open connections and the head budget), deadlines as plain
// numbers, and the two ways a connection ends early.
//
// Internal to the listener; nothing outside src/http/ includes it.
//
// Thread safety: a Session's socket and plain fields are touched only on its
// event loop; its atomics are also read by the sweeper and the accept loop.
// ListenerState's table is guarded by its mutex, the rest are atomics or set
// before serving.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "http/listener.h"
#include "http/message.h"

namespace mailgauge::http::detail {

using Clock = std::chrono::steady_clock;

inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

// A deadline that never comes, and deadlines as plain numbers so another
// thread can read them.
inline constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

inline std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// `from + span`, held at kNever instead of overflowing.
inline std::int64_t Later(Clock::time_point from, Clock::duration span) {
  std::int64_t base = Ticks(from);
  std::int64_t add = span.count();
  return add > 0 && base > kNever - add ? kNever : base + add;
}

// A connection's byte stream: the socket itself, or TLS over it. Reads and
// writes go to whichever it is; the socket stays reachable for what TLS
// does not change (waiting, peeking, shutting down, closing).
class Stream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;

  explicit Stream(tcp::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }

  boost::asio::ssl::stream<tcp::socket&>& StartTls(boost::asio::ssl::context& context) {
    tls_ = std::make_unique<boost::asio::ssl::stream<tcp::socket&>>(socket_, context);
    return *tls_;
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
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
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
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
  void WriteNow(boost::asio::const_buffer bytes, boost::system::error_code& ec) {
    if (tls_) {
      boost::asio::write(*tls_, bytes, ec);
    } else {
      socket_.send(bytes, 0, ec);
    }
  }

 private:
  tcp::socket& socket_;
  // On the heap: a plain connection, probes in flight included, then does
  // not carry the TLS stream's few hundred bytes.
  std::unique_ptr<boost::asio::ssl::stream<tcp::socket&>> tls_;
};

// One connection.
struct Session {
  explicit Session(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  Stream stream{socket};                  // what requests are read from and answers written to
  bool tls = false;                       // the stream is TLS: the watch must not read the socket itself
  boost::asio::ip::tcp::endpoint remote;  // looked up once, not per request
  std::string head;                       // the status line and headers being written
  boost::beast::flat_buffer buffer;       // bytes read and not yet parsed
  std::size_t charged = 0;                // bytes of `buffer` counted against the head budget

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
  boost::asio::cancellation_signal cancel;
  unsigned version = 11;            // of the request being handled
  bool handling = false;            // a handler is running
  bool read_wait_pending = false;   // a readability wait is armed
  bool error_wait_pending = false;  // an error wait is armed
  bool half_closed = false;         // the client has sent its last byte
  bool low_water_raised = false;    // TLS: readability waits for the end of the stream
  bool gone = false;                // nobody is left to answer
};

// The client is gone: the handler, if one runs, is cancelled. On the
// session's loop.
void ClientGone(const std::shared_ptr<Session>& session);

// Closes the connection; a handler still running is cancelled, as nobody
// can take its answer any more. On the session's loop.
void Shut(const std::shared_ptr<Session>& session);

// A few errors are the ordinary end of a connection; anything else is worth a
// line on standard error, in the platform's plain "date time message" form.
void Fail(const boost::system::error_code& ec, const char* what);

// What every connection of one listener shares. Held by the listener and by
// each connection, so it outlives the last of them.
struct ListenerState {
  ListenerState(Handler entry, ListenerLimits limits) : entry(std::move(entry)), limits(limits) {}

  const Handler entry;
  const ListenerLimits limits;
  boost::asio::ssl::context* tls = nullptr;  // serve HTTPS with this context; set before serving
  std::atomic<bool> stopping{false};
  std::atomic<std::int64_t> stopped_at{kNever};
  std::atomic<std::size_t> head_bytes{0};  // charged against limits.head_budget

  std::mutex mutex;  // guards sessions
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;  // in the order of their accept

  // Counts what `session`'s buffer holds beyond the free allowance against
  // the head budget while its head is unfinished, and releases it otherwise.
  // False when the budget cannot take the growth (nothing is charged then).
  bool Charge(Session& session, bool head_unfinished);
};

}  // namespace mailgauge::http::detail
