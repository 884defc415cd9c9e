// One probe's connection to a mail server: TCP, optionally upgraded to TLS,
// with every operation bounded by a time limit, by the probe deadline and by
// cancellation of the awaiting coroutine.
//
// TLS runs OpenSSL straight on the non-blocking socket through a minimal
// BIO of ours, rather than through asio::ssl::stream, whose fixed
// record-sized buffers would cost about 70 KB per connection while a probe
// mostly waits. OpenSSL reads and writes the socket itself; when it would
// block, the connection waits for readiness (async_wait) and asks again.
// Nothing sits in between (no pipe, no copy of the ciphertext), and
// OpenSSL's record buffers are given back whenever it waits with them
// empty, so a probe waiting on a silent server holds its TLS state only.
//
// Time limits: one timer per connection, armed to the current step's limit
// (re-armed only when that limit changes, which is rare: a step's limit is
// usually the probe deadline itself). When it expires during a step it
// cancels the socket, so the step ends with "i/o timeout"; an expiry between
// steps fails the next step before it starts. Cancellation of the awaiting
// coroutine reaches the socket operation in flight through its cancellation
// slot. Neither costs an allocation per step.
//
// All operations run on the awaiting coroutine's executor; none blocks. A
// failed read, write, connect or handshake leaves the connection unusable
// (usable() false): nothing more should be sent on it, only Close(). When
// the failure was the probe deadline or the caller's cancellation, aborted()
// is true as well. A reply that cannot be parsed (malformed, or a line over
// the limit) is an error of its step only: the rest of it is dropped and the
// connection stays usable. Buffers are small and fixed: one read buffer plus at most
// one reply line and one reply in progress.
//
// Thread safety: one coroutine at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>

#include "probe/target.h"
#include "smtp/reply.h"
#include "util/status.h"

namespace mailgauge::probe {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(boost::asio::any_io_executor executor, Clock::time_point deadline);
  ~Connection();  // closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to `addresses` in turn, each attempt getting an equal share of
  // the time left before `until` (at least 2 s while that much is left).
  // Fails with "dial tcp <address>: <reason>" of the first failed attempt.
  boost::asio::awaitable<Status> Connect(std::span<const ResolvedAddress> addresses,
                                         std::uint16_t port, Clock::time_point until);

  // The TLS client handshake over the open connection, with SNI for a host
  // name (not for an IP literal) and, when `verify`, the chain and the
  // server's name or IP address checked; a final dot of the name is left
  // out of both. Fails with "tls: ..." text.
  boost::asio::awaitable<Status> Handshake(boost::asio::ssl::context& context,
                                           const std::string& server_name, bool verify,
                                           Clock::time_point until);

  // Called by Handshake with the new session before the handshake starts,
  // after the server name is set: sets the session up further (DANE). An
  // error it returns ends the handshake with that error.
  void SetTlsPreparer(std::function<Status(SSL*)> prepare) { prepare_tls_ = std::move(prepare); }

  // Writes all of `bytes`. `bytes` must stay valid until this completes.
  boost::asio::awaitable<Status> Write(std::string_view bytes, Clock::time_point until);

  // Reads one complete reply into `reply`, whose buffer is reused. Kept apart
  // from Write so that a probe waiting for a slow server holds only this
  // small frame.
  boost::asio::awaitable<Status> ReadReply(Clock::time_point until, smtp::Reply& reply);

  // Reads what the server sends next, at least one byte and at most
  // into.size(), for a protocol that frames its own responses (IMAP);
  // bytes ReadReply has buffered come first. With `quiet`, reaching `until`
  // before a byte arrives is no failure: 0 bytes, and the connection stays
  // usable (a server with nothing to say, as while it idles). The probe
  // deadline is never quiet.
  boost::asio::awaitable<Result<std::size_t>> ReadSome(std::span<char> into, Clock::time_point until,
                                                       bool quiet = false);

  // Ends a quiet ReadSome in flight at once, as if its `until` had come: it
  // returns 0 bytes and the connection stays usable. For a caller woken by
  // news of its own while the server has nothing to say. No effect when no
  // quiet read is waiting.
  void EndQuietRead();

  // Forgets whatever the server sent beyond the last reply, so that plain
  // text received before a TLS handshake can never be read as TLS data.
  void DropBufferedInput();

  // The TLS connection, or nullptr while the connection is plain.
  const SSL* ssl();

  // True when the connected peer is a loopback address (127.0.0.0/8, ::1,
  // or ::ffff:127.x.y.z); false when it is not or is no longer known.
  bool PeerIsLoopback() const;

  // True when a password may go over this connection: inside TLS, or to a
  // peer on this machine (a local relay). Anyone on the path could read it
  // anywhere else.
  bool SafeForSecrets() const { return tls_ != nullptr || PeerIsLoopback(); }

  bool usable() const { return usable_; }
  bool aborted() const { return aborted_; }

  // Closes the socket; safe to call more than once.
  void Close();

 private:
  // What the step timer's handler shares with the connection; the handler
  // keeps it alive, so it may run after the connection is gone.
  struct Watch {
    boost::asio::ip::tcp::socket* socket = nullptr;  // null once closed
    std::uint64_t generation = 0;  // of the current arming; older expiries are stale
    bool in_step = false;          // a socket operation is in flight
    bool expired = false;          // the current arming has expired
  };

  // Before a socket operation bounded by `until`: an error when the caller
  // has cancelled or the limit has already passed; otherwise arms the timer
  // (unless it is armed to `until` already) and marks the step as started.
  boost::system::error_code BeginStep(const boost::asio::cancellation_state& state, Clock::time_point until);
  // After it: the operation's result as the probe reports it (the caller's
  // cancellation, the limit, or `ec` itself). With `quiet`, the limit
  // passing gives timed_out but leaves the connection usable.
  boost::system::error_code EndStep(const boost::asio::cancellation_state& state, boost::system::error_code ec,
                                    bool quiet = false);
  boost::system::error_code TimedOut();
  // Parses the buffered bytes: true once they hold a complete reply (moved
  // into `reply`, `*status` OK) or are not a valid one (`*status` the
  // error); false when more bytes are needed.
  bool ParseBuffered(smtp::Reply& reply, Status* status);
  // One read from the socket or the TLS layer into `into`: at least one
  // byte, or an error (timed_out with the connection still usable when
  // `quiet` and the limit passed first).
  boost::asio::awaitable<boost::system::error_code> ReadRaw(std::span<char> into, Clock::time_point until,
                                                            bool quiet, std::size_t* n);
  std::string IoError(const char* what, const boost::system::error_code& ec) const;

  struct TlsSession;
  // Runs `step` (a handshake, read or write on the SSL object) until it
  // succeeds, waiting for the socket whenever OpenSSL would block; with
  // `read_first`, the socket must be readable (or OpenSSL hold unread
  // bytes) before OpenSSL is asked. On success `*result` is the step's
  // positive return value. `quiet` as for ReadSome.
  boost::asio::awaitable<boost::system::error_code> DriveTls(const std::function<int(SSL*)>& step, bool read_first,
                                                             Clock::time_point until, int* result,
                                                             bool quiet = false);

  Clock::time_point deadline_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Watch> watch_;
  bool armed_ = false;
  bool quiet_read_ = false;  // a quiet ReadSome is in flight
  Clock::time_point armed_until_{};
  std::unique_ptr<TlsSession> tls_;
  std::function<Status(SSL*)> prepare_tls_;
  smtp::ReplyReader reader_;
  // Held by every probe in flight, most of them waiting on a slow server:
  // 128 bytes take a one-line reply in one read; a long EHLO reply takes
  // another read or two.
  std::array<char, 128> buffer_{};
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool usable_ = true;
  bool aborted_ = false;
};

// The text of an I/O error as the probe reports it: "i/o timeout",
// "operation canceled", "EOF", "tls: ..." or the system's message.
std::string ErrorText(const boost::system::error_code& ec);
// Its kind: kTimeout, kCancelled, kClosed (EOF), kTls or kIoError.
Status::Kind ErrorKind(const boost::system::error_code& ec);

}  // namespace mailgauge::probe
