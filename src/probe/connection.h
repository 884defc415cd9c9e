// One probe's connection to a mail server: TCP, optionally upgraded to TLS,
// with every operation bounded by a time limit, by the probe deadline and by
// cancellation of the awaiting coroutine.
//
// TLS runs OpenSSL over a small memory BIO pair that the connection feeds
// from and drains to the socket, rather than through asio::ssl::stream,
// whose fixed record-sized buffers would cost about 70 KB per connection
// while a probe mostly waits; OpenSSL releases its own buffers when idle.
//
// All operations run on the awaiting coroutine's executor; none blocks. A
// failed read, write, connect or handshake leaves the connection unusable
// (usable() false): nothing more should be sent on it, only Close(). When
// the failure was the probe deadline or the caller's cancellation, aborted()
// is true as well. Buffers are small and fixed: one read buffer plus at most
// one reply line and one reply in progress.
//
// Thread safety: one coroutine at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
  boost::asio::awaitable<Status> Connect(const std::vector<ResolvedAddress>& addresses,
                                         std::uint16_t port, Clock::time_point until);

  // The TLS client handshake over the open connection, with SNI for a host
  // name (not for an IP literal) and, when `verify`, the chain and the
  // server's name or IP address checked. Fails with "tls: ..." text.
  boost::asio::awaitable<Status> Handshake(boost::asio::ssl::context& context,
                                           const std::string& server_name, bool verify,
                                           Clock::time_point until);

  // Reads one complete reply.
  boost::asio::awaitable<Result<smtp::Reply>> ReadReply(Clock::time_point until);

  // Writes all of `bytes`; `bytes` must stay valid until this completes.
  boost::asio::awaitable<Status> Write(std::string_view bytes, Clock::time_point until);

  // Forgets whatever the server sent beyond the last reply, so that plain
  // text received before a TLS handshake can never be read as TLS data.
  void DropBufferedInput();

  // The TLS connection, or nullptr while the connection is plain.
  const SSL* ssl();

  bool usable() const { return usable_; }
  bool aborted() const { return aborted_; }

  // Closes the socket; safe to call more than once.
  void Close();

 private:
  template <class Op>
  boost::asio::awaitable<boost::system::error_code> Await(Op op, Clock::time_point until,
                                                           std::size_t* transferred);
  std::string IoError(const char* what, const boost::system::error_code& ec) const;

  struct TlsSession;
  // Runs `step` (a handshake, read or write on the SSL object) until it
  // succeeds, moving TLS records between OpenSSL and the socket as it asks;
  // with `read_first`, ciphertext is awaited before OpenSSL is asked.
  // On success `*result` is the step's positive return value.
  boost::asio::awaitable<boost::system::error_code> DriveTls(const std::function<int(SSL*)>& step, bool read_first,
                                                             Clock::time_point until, int* result);
  boost::asio::awaitable<boost::system::error_code> FlushTls(Clock::time_point until);

  Clock::time_point deadline_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::unique_ptr<TlsSession> tls_;
  smtp::ReplyReader reader_;
  std::array<char, 512> buffer_{};
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool usable_ = true;
  bool aborted_ = false;
};

// The text of an I/O error as the probe reports it: "i/o timeout",
// "operation canceled", "EOF", "tls: ..." or the system's message.
std::string ErrorText(const boost::system::error_code& ec);

}  // namespace mailgauge::probe
