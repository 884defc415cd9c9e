#include "probe/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <optional>
#include <tuple>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "util/quote.h"

namespace mailgauge::probe {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kMinAttemptTime{2};

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port());
}

bool IsCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::string ErrorText(const error_code& ec) {
  if (ec == asio::error::timed_out) return "i/o timeout";
  if (ec == asio::error::operation_aborted) return "operation canceled";
  if (ec == asio::error::eof) return "EOF";
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    return std::string("tls: ") + (reason ? reason : LowerFirst(ec.message()).c_str());
  }
  return LowerFirst(ec.message());
}

Status::Kind ErrorKind(const error_code& ec) {
  if (ec == asio::error::timed_out) return Status::Kind::kTimeout;
  if (ec == asio::error::operation_aborted) return Status::Kind::kCancelled;
  if (ec == asio::error::eof) return Status::Kind::kClosed;
  if (ec.category() == asio::error::get_ssl_category()) return Status::Kind::kTls;
  return Status::Kind::kIoError;
}

namespace {

// What OpenSSL's socket BIO shares with the connection: the descriptor, and
// the error the socket gave, if any. A failed or closed socket is reported
// as the socket's own error (as a plain read or write would report it),
// not as whatever OpenSSL makes of the missing bytes.
struct SocketEnd {
  int fd = -1;
  error_code error;
};

int SocketRead(BIO* bio, char* out, int size) {
  auto* end = static_cast<SocketEnd*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::recv(end->fd, out, static_cast<std::size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    end->error = asio::error::eof;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(bio);
  } else {
    end->error = error_code(errno, asio::error::get_system_category());
  }
  return -1;
}

int SocketWrite(BIO* bio, const char* in, int size) {
  auto* end = static_cast<SocketEnd*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::send(end->fd, in, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_write(bio);
  } else {
    end->error = error_code(errno, asio::error::get_system_category());
  }
  return -1;
}

long SocketCtrl(BIO*, int command, long, void*) {
  // Writes go straight to the socket: there is never anything to flush.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// One method table for the process, made on first use.
const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mailgauge socket");
    if (m != nullptr) {
      BIO_meth_set_read(m, SocketRead);
      BIO_meth_set_write(m, SocketWrite);
      BIO_meth_set_ctrl(m, SocketCtrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

// OpenSSL's end of the connection: the SSL object, reading and writing the
// socket through a BIO over `socket`.
struct Connection::TlsSession {
  TlsSession(SSL_CTX* context, int fd) : ssl(SSL_new(context)) {
    socket.fd = fd;
    const BIO_METHOD* method = SocketBioMethod();
    BIO* bio = ssl != nullptr && method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return;
    BIO_set_data(bio, &socket);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // the SSL object owns it from here
    // Read what the socket has in one go instead of a record header and
    // then its body; the buffer is released again whenever it is empty.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_connect_state(ssl);
    ready = true;
  }
  ~TlsSession() {
    if (ssl != nullptr) SSL_free(ssl);  // frees the BIO too
  }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  bool ok() const { return ready; }

  SSL* ssl = nullptr;
  SocketEnd socket;
  bool ready = false;
};

Connection::Connection(asio::any_io_executor executor, Clock::time_point deadline)
    : deadline_(deadline), socket_(executor), timer_(executor), watch_(std::make_shared<Watch>()) {
  watch_->socket = &socket_;
}

Connection::~Connection() { Close(); }

error_code Connection::TimedOut() {
  usable_ = false;
  if (Clock::now() >= deadline_) aborted_ = true;
  return asio::error::timed_out;
}

error_code Connection::BeginStep(const asio::cancellation_state& state, Clock::time_point until) {
  if (IsCancelled(state)) {
    usable_ = false;
    aborted_ = true;
    return asio::error::operation_aborted;
  }
  if (!armed_ || until != armed_until_) {
    armed_ = true;
    armed_until_ = until;
    Watch& watch = *watch_;
    watch.expired = false;
    timer_.expires_at(until);  // an earlier arming's wait ends as aborted
    timer_.async_wait([watch = watch_, generation = ++watch.generation](const error_code& ec) {
      if (ec || generation != watch->generation) return;
      watch->expired = true;
      if (watch->in_step && watch->socket != nullptr) {
        error_code ignored;
        watch->socket->cancel(ignored);
      }
    });
  }
  if (watch_->expired) return TimedOut();
  watch_->in_step = true;
  return {};
}

error_code Connection::EndStep(const asio::cancellation_state& state, error_code ec, bool quiet) {
  watch_->in_step = false;
  if (IsCancelled(state)) {
    usable_ = false;
    aborted_ = true;
    return asio::error::operation_aborted;
  }
  if (ec && watch_->expired) return quiet ? error_code(asio::error::timed_out) : TimedOut();
  if (ec) usable_ = false;
  return ec;
}

asio::awaitable<Status> Connection::Connect(std::span<const ResolvedAddress> addresses, std::uint16_t port,
                                            Clock::time_point until) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  std::string first_error;
  Status::Kind first_kind = Status::Kind::kIoError;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const asio::ip::tcp::endpoint endpoint(addresses[i].ToAddress(), port);
    const Clock::time_point now = Clock::now();
    std::string failure;
    Status::Kind kind = Status::Kind::kTimeout;
    if (now >= until) {
      failure = "i/o timeout";
      aborted_ = now >= deadline_;
    } else {
      const auto share = (until - now) / static_cast<long>(addresses.size() - i);
      const auto attempt = share >= kMinAttemptTime ? now + share : std::min(until, now + kMinAttemptTime);
      error_code ec;
      socket_.open(endpoint.protocol(), ec);
      if (!ec) {
        usable_ = true;
        watch_->socket = &socket_;
        ec = BeginStep(state, attempt);
        if (!ec) {
          auto [connect_ec] = co_await socket_.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
          ec = EndStep(state, connect_ec);
        }
      }
      if (!ec) {
        usable_ = true;
        co_return Status::Ok();
      }
      failure = ErrorText(ec);
      kind = ErrorKind(ec);
      error_code ignored;
      socket_.close(ignored);
    }
    if (first_error.empty()) {
      first_error = "dial tcp " + EndpointText(endpoint) + ": " + failure;
      first_kind = kind;
    }
    if (aborted_) break;
  }
  usable_ = false;
  if (first_error.empty()) first_error = "dial tcp: no address to connect to";
  co_return Status::Error(first_kind, first_error);
}

asio::awaitable<Status> Connection::Handshake(asio::ssl::context& context, const std::string& name,
                                              bool verify, Clock::time_point until) {
  // SNI carries no final dot, and certificates name hosts without one.
  const std::string server_name =
      name.size() > 1 && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
  error_code blocking_ec;
  socket_.non_blocking(true, blocking_ec);  // OpenSSL's reads and writes must never block a thread
  tls_ = std::make_unique<TlsSession>(context.native_handle(), socket_.native_handle());
  if (blocking_ec || !tls_->ok()) {
    usable_ = false;
    co_return Status::Error(Status::Kind::kTls, "tls: cannot set up a TLS session");
  }
  SSL* ssl = tls_->ssl;
  // OpenSSL takes the name as a C string: with a NUL byte in it, only the
  // part before would be sent and checked.
  if (server_name.find('\0') != std::string::npos) {
    usable_ = false;
    co_return Status::Error(Status::Kind::kTls, "tls: invalid server name " + util::EscapeForLog(server_name));
  }
  const std::optional<ResolvedAddress> literal = ParseIpLiteral(server_name);
  if (!literal && !server_name.empty()) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (verify) {
    if (server_name.empty()) {
      usable_ = false;
      co_return Status::Error(Status::Kind::kTls, "tls: no server name to verify the certificate against");
    }
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Only subjectAltName names the server: a certificate without one does
    // not match on its subject's common name, as current TLS clients do.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    int set = 0;
    if (literal) {
      // An IPv4 address is checked in its 4-byte form, also when written as
      // IPv4-mapped IPv6 ("::ffff:127.0.0.1"): certificates name it as IPv4.
      const bool v4 = literal->IsIPv4();
      const std::size_t skip = v4 ? literal->size - 4 : 0;
      set = X509_VERIFY_PARAM_set1_ip(param, literal->bytes.data() + skip, literal->size - skip);
    } else {
      set = SSL_set1_host(ssl, server_name.c_str());
    }
    if (set != 1) {
      usable_ = false;
      co_return Status::Error(Status::Kind::kTls,
                              "tls: cannot verify the certificate against " + util::EscapeForLog(server_name));
    }
  }
  if (prepare_tls_) {
    if (Status prepared = prepare_tls_(ssl); !prepared.ok()) {
      usable_ = false;
      co_return prepared;
    }
  }
  int ignored = 0;
  const error_code ec = co_await DriveTls([](SSL* s) { return SSL_do_handshake(s); }, false, until, &ignored);
  if (!ec) co_return Status::Ok();
  if (verify && ec.category() == asio::error::get_ssl_category()) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      co_return Status::Error(Status::Kind::kTls, std::string("tls: failed to verify certificate: ") +
                              X509_verify_cert_error_string(result));
    }
  }
  co_return Status::Error(ErrorKind(ec), ErrorText(ec));
}

asio::awaitable<error_code> Connection::DriveTls(const std::function<int(SSL*)>& step, bool read_first,
                                                 Clock::time_point until, int* result, bool quiet) {
  TlsSession& tls = *tls_;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // A read waits for the socket before asking OpenSSL: one that asks first
  // makes OpenSSL set up its record buffer only to find nothing there.
  asio::socket_base::wait_type wait = asio::socket_base::wait_read;
  bool must_wait = read_first && SSL_has_pending(tls.ssl) == 0;
  while (true) {
    if (must_wait) {
      if (error_code ec = BeginStep(state, until); ec) co_return ec;
      auto [wait_ec] = co_await socket_.async_wait(wait, asio::as_tuple(asio::use_awaitable));
      // A quiet limit ends only a wait: OpenSSL asks again where it was.
      if (const error_code ec = EndStep(state, wait_ec, quiet); ec) co_return ec;
    }
    ERR_clear_error();
    tls.socket.error.clear();
    const int r = step(tls.ssl);
    const int reason = r > 0 ? SSL_ERROR_NONE : SSL_get_error(tls.ssl, r);
    if (reason != SSL_ERROR_NONE && tls.socket.error) {
      usable_ = false;
      co_return tls.socket.error;
    }
    switch (reason) {
      case SSL_ERROR_NONE:
        *result = r;
        // Between steps the probe mostly waits: give back OpenSSL's record
        // buffers while they are empty (it keeps them when they are not).
        SSL_free_buffers(tls.ssl);
        co_return error_code();
      case SSL_ERROR_WANT_READ:
        // Waiting on the server, maybe for long: the buffers go back now
        // unless they hold part of a record.
        SSL_free_buffers(tls.ssl);
        wait = asio::socket_base::wait_read;
        must_wait = true;
        continue;
      case SSL_ERROR_WANT_WRITE:
        wait = asio::socket_base::wait_write;
        must_wait = true;
        continue;
      case SSL_ERROR_ZERO_RETURN:
        usable_ = false;
        co_return asio::error::eof;
      default: {
        usable_ = false;
        const unsigned long code = ERR_get_error();
        if (code == 0) co_return asio::error::eof;  // the peer went away mid-record
        co_return error_code(static_cast<int>(code), asio::error::get_ssl_category());
      }
    }
  }
}

asio::awaitable<Status> Connection::Write(std::string_view bytes, Clock::time_point until) {
  if (!usable_) co_return Status::Error(Status::Kind::kIoError, "use of closed network connection");
  if (bytes.empty()) co_return Status::Ok();  // SSL_write would call nothing an error
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  error_code ec;
  if (tls_) {
    // SSL_write takes everything at once (no partial writes) or asks again
    // with the same buffer.
    int written = 0;
    ec = co_await DriveTls(
        [bytes](SSL* ssl) { return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())); }, false, until,
        &written);
  } else {
    ec = BeginStep(state, until);
    if (!ec) {
      auto [write_ec, ignored] =
          co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      ec = EndStep(state, write_ec);
    }
  }
  if (ec) co_return Status::Error(ErrorKind(ec), IoError("write", ec));
  co_return Status::Ok();
}

bool Connection::ParseBuffered(smtp::Reply& reply, Status* status) {
  if (begin_ == end_) return false;
  std::string_view input(buffer_.data() + begin_, end_ - begin_);
  const auto progress = reader_.Consume(input);
  begin_ = end_ - input.size();
  if (progress == smtp::ReplyReader::Progress::kComplete) {
    reader_.TakeReply(reply);
    *status = Status::Ok();
    return true;
  }
  if (progress == smtp::ReplyReader::Progress::kFailed) {
    // A reply that cannot be parsed breaks no connection: the session may
    // still be ended with QUIT. What is left of the bad reply is dropped,
    // and the reader starts afresh on whatever comes next.
    *status = reader_.error();
    DropBufferedInput();
    return true;
  }
  return false;
}

asio::awaitable<error_code> Connection::ReadRaw(std::span<char> into, Clock::time_point until, bool quiet,
                                                std::size_t* n) {
  *n = 0;
  if (tls_) {
    int got = 0;
    const error_code ec = co_await DriveTls(
        [into](SSL* ssl) { return SSL_read(ssl, into.data(), static_cast<int>(into.size())); }, true, until, &got,
        quiet);
    *n = static_cast<std::size_t>(got);
    co_return ec;
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (error_code ec = BeginStep(state, until); ec) co_return ec;
  auto [read_ec, got] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                         asio::as_tuple(asio::use_awaitable));
  *n = got;
  co_return EndStep(state, read_ec, quiet);
}

// The read is written out here rather than through ReadRaw: a probe spends
// most of its life waiting in this frame, and a nested coroutine frame would
// cost every probe in flight several hundred bytes more.
asio::awaitable<Status> Connection::ReadReply(Clock::time_point until, smtp::Reply& reply) {
  if (!usable_) co_return Status::Error(Status::Kind::kIoError, "use of closed network connection");
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  while (true) {
    if (Status parsed; ParseBuffered(reply, &parsed)) co_return parsed;
    begin_ = end_ = 0;
    std::size_t n = 0;
    error_code ec;
    if (tls_) {
      int got = 0;
      ec = co_await DriveTls(
          [this](SSL* ssl) { return SSL_read(ssl, buffer_.data(), static_cast<int>(buffer_.size())); }, true, until,
          &got);
      n = static_cast<std::size_t>(got);
    } else if (ec = BeginStep(state, until); !ec) {
      auto [read_ec, got] =
          co_await socket_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
      ec = EndStep(state, read_ec);
      n = got;
    }
    if (ec) co_return Status::Error(ErrorKind(ec), IoError("read", ec));
    end_ = n;
  }
}

asio::awaitable<Result<std::size_t>> Connection::ReadSome(std::span<char> into, Clock::time_point until, bool quiet) {
  if (!usable_) co_return Status::Error(Status::Kind::kIoError, "use of closed network connection");
  if (into.empty()) co_return std::size_t{0};
  if (begin_ != end_) {
    const std::size_t n = std::min(into.size(), end_ - begin_);
    std::copy_n(buffer_.data() + begin_, n, into.data());
    begin_ += n;
    co_return n;
  }
  // The probe deadline ends the connection, quiet or not.
  quiet = quiet && until < deadline_;
  // The quiet limit has passed already: no step starts, so the step timer
  // cannot report it as the connection's time limit.
  if (quiet && Clock::now() >= until) co_return std::size_t{0};
  std::size_t n = 0;
  quiet_read_ = quiet;
  const error_code ec = co_await ReadRaw(into, until, quiet, &n);
  quiet_read_ = false;
  if (quiet && ec == asio::error::timed_out && usable_) co_return std::size_t{0};
  if (ec) co_return Status::Error(ErrorKind(ec), IoError("read", ec));
  co_return n;
}

void Connection::EndQuietRead() {
  // A quiet read is suspended only in a socket wait, so in_step is set.
  if (!quiet_read_ || !watch_->in_step || watch_->socket == nullptr) return;
  watch_->expired = true;
  armed_ = false;  // the next step arms the timer afresh
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::DropBufferedInput() {
  begin_ = end_ = 0;
  reader_.Reset();
}

const SSL* Connection::ssl() { return tls_ ? tls_->ssl : nullptr; }

bool Connection::PeerIsLoopback() const {
  error_code ec;
  const asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (ec) return false;
  const asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

void Connection::Close() {
  usable_ = false;
  watch_->socket = nullptr;
  armed_ = false;
  timer_.cancel();
  error_code ignored;
  socket_.close(ignored);
}

std::string Connection::IoError(const char* what, const error_code& ec) const {
  const std::string text = ErrorText(ec);
  // The end of the stream names no connection, as the peers' texts do.
  if (ec == asio::error::eof) return text;
  error_code local_ec, remote_ec;
  const auto local = socket_.local_endpoint(local_ec);
  const auto remote = socket_.remote_endpoint(remote_ec);
  if (local_ec || remote_ec) return std::string(what) + ": " + text;
  return std::string(what) + " tcp " + EndpointText(local) + "->" + EndpointText(remote) + ": " + text;
}

}  // namespace mailgauge::probe
