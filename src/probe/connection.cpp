#include "probe/connection.h"

#include <algorithm>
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
// Each direction of the BIO pair; TLS records larger than this simply pass
// through in pieces.
constexpr std::size_t kTlsPipeBytes = 4096;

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

// OpenSSL's end of the connection: the SSL object, the network side of its
// BIO pair, and one chunk each of ciphertext read but not yet handed over
// and of ciphertext to be written.
struct Connection::TlsSession {
  explicit TlsSession(SSL_CTX* context) : ssl(SSL_new(context)) {
    BIO* internal = nullptr;
    if (ssl != nullptr && BIO_new_bio_pair(&internal, kTlsPipeBytes, &network, kTlsPipeBytes) == 1) {
      SSL_set_bio(ssl, internal, internal);
      SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
      SSL_set_connect_state(ssl);
    }
  }
  ~TlsSession() {
    if (ssl != nullptr) SSL_free(ssl);  // frees the internal BIO too
    if (network != nullptr) BIO_free(network);
  }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  bool ok() const { return ssl != nullptr && network != nullptr; }

  SSL* ssl = nullptr;
  BIO* network = nullptr;
  std::array<char, 2048> in{};
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  std::array<char, 2048> out{};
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

error_code Connection::EndStep(const asio::cancellation_state& state, error_code ec) {
  watch_->in_step = false;
  if (IsCancelled(state)) {
    usable_ = false;
    aborted_ = true;
    return asio::error::operation_aborted;
  }
  if (ec && watch_->expired) return TimedOut();
  if (ec) usable_ = false;
  return ec;
}

asio::awaitable<Status> Connection::Connect(std::span<const ResolvedAddress> addresses, std::uint16_t port,
                                            Clock::time_point until) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  std::string first_error;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const asio::ip::tcp::endpoint endpoint(addresses[i].ToAddress(), port);
    const Clock::time_point now = Clock::now();
    std::string failure;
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
      error_code ignored;
      socket_.close(ignored);
    }
    if (first_error.empty()) first_error = "dial tcp " + EndpointText(endpoint) + ": " + failure;
    if (aborted_) break;
  }
  usable_ = false;
  if (first_error.empty()) first_error = "dial tcp: no address to connect to";
  co_return Status::Error(first_error);
}

asio::awaitable<Status> Connection::Handshake(asio::ssl::context& context, const std::string& server_name,
                                              bool verify, Clock::time_point until) {
  tls_ = std::make_unique<TlsSession>(context.native_handle());
  if (!tls_->ok()) {
    usable_ = false;
    co_return Status::Error("tls: cannot set up a TLS session");
  }
  SSL* ssl = tls_->ssl;
  // OpenSSL takes the name as a C string: with a NUL byte in it, only the
  // part before would be sent and checked.
  if (server_name.find('\0') != std::string::npos) {
    usable_ = false;
    co_return Status::Error("tls: invalid server name " + util::EscapeForLog(server_name));
  }
  const std::optional<ResolvedAddress> literal = ParseIpLiteral(server_name);
  if (!literal && !server_name.empty()) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (verify) {
    if (server_name.empty()) {
      usable_ = false;
      co_return Status::Error("tls: no server name to verify the certificate against");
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
      co_return Status::Error("tls: cannot verify the certificate against " + util::EscapeForLog(server_name));
    }
  }
  int ignored = 0;
  const error_code ec = co_await DriveTls([](SSL* s) { return SSL_do_handshake(s); }, false, until, &ignored);
  if (!ec) co_return Status::Ok();
  if (verify && ec.category() == asio::error::get_ssl_category()) {
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK) {
      co_return Status::Error(std::string("tls: failed to verify certificate: ") +
                              X509_verify_cert_error_string(result));
    }
  }
  co_return Status::Error(ErrorText(ec));
}

asio::awaitable<error_code> Connection::FlushTls(Clock::time_point until) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  while (BIO_ctrl_pending(tls_->network) > 0) {
    const int n = BIO_read(tls_->network, tls_->out.data(), static_cast<int>(tls_->out.size()));
    if (n <= 0) break;
    if (error_code ec = BeginStep(state, until); ec) co_return ec;
    auto [write_ec, ignored] = co_await asio::async_write(
        socket_, asio::buffer(tls_->out.data(), static_cast<std::size_t>(n)), asio::as_tuple(asio::use_awaitable));
    if (const error_code ec = EndStep(state, write_ec); ec) co_return ec;
  }
  co_return error_code();
}

asio::awaitable<error_code> Connection::DriveTls(const std::function<int(SSL*)>& step, bool read_first,
                                                 Clock::time_point until, int* result) {
  TlsSession& tls = *tls_;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  bool wait_first = read_first;
  while (true) {
    // A read waits for ciphertext before asking OpenSSL: one that asks first
    // holds a record-sized buffer for as long as the server stays silent.
    if (wait_first && tls.in_begin == tls.in_end && SSL_has_pending(tls.ssl) == 0 &&
        BIO_ctrl_pending(SSL_get_rbio(tls.ssl)) == 0) {
      if (error_code ec = BeginStep(state, until); ec) co_return ec;
      auto [read_ec, n] = co_await socket_.async_read_some(asio::buffer(tls.in), asio::as_tuple(asio::use_awaitable));
      if (const error_code ec = EndStep(state, read_ec); ec) co_return ec;
      tls.in_begin = 0;
      tls.in_end = n;
    }
    wait_first = false;
    // Hand over ciphertext that did not fit into the pipe last time.
    while (tls.in_begin < tls.in_end) {
      const int n = BIO_write(tls.network, tls.in.data() + tls.in_begin, static_cast<int>(tls.in_end - tls.in_begin));
      if (n <= 0) break;
      tls.in_begin += static_cast<std::size_t>(n);
    }
    ERR_clear_error();
    const int r = step(tls.ssl);
    const int reason = r > 0 ? SSL_ERROR_NONE : SSL_get_error(tls.ssl, r);
    // Whatever OpenSSL produced goes out first, also before a failure (an alert).
    if (const error_code ec = co_await FlushTls(until); ec) co_return ec;
    switch (reason) {
      case SSL_ERROR_NONE:
        *result = r;
        // Between steps the probe mostly waits: give back OpenSSL's record
        // buffers while they are empty (it keeps them when they are not).
        SSL_free_buffers(tls.ssl);
        co_return error_code();
      case SSL_ERROR_WANT_WRITE:
        continue;
      case SSL_ERROR_WANT_READ: {
        wait_first = read_first;
        if (tls.in_begin < tls.in_end) continue;  // the pipe has room again
        if (error_code ec = BeginStep(state, until); ec) co_return ec;
        auto [read_ec, n] =
            co_await socket_.async_read_some(asio::buffer(tls.in), asio::as_tuple(asio::use_awaitable));
        if (const error_code ec = EndStep(state, read_ec); ec) co_return ec;
        tls.in_begin = 0;
        tls.in_end = n;
        continue;
      }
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

asio::awaitable<Status> Connection::Exchange(std::string_view bytes, Clock::time_point until,
                                             smtp::Reply& reply) {
  if (!usable_) co_return Status::Error("use of closed network connection");
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (!bytes.empty()) {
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
    if (ec) co_return Status::Error(IoError("write", ec));
  }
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
    } else {
      ec = BeginStep(state, until);
      if (!ec) {
        auto [read_ec, got] =
            co_await socket_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
        ec = EndStep(state, read_ec);
        n = got;
      }
    }
    if (ec) co_return Status::Error(IoError("read", ec));
    end_ = n;
  }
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

// The read half of Exchange on its own (kept in step with it).
asio::awaitable<Status> Connection::ReadReply(Clock::time_point until, smtp::Reply& reply) {
  if (!usable_) co_return Status::Error("use of closed network connection");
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
    } else {
      ec = BeginStep(state, until);
      if (!ec) {
        auto [read_ec, got] =
            co_await socket_.async_read_some(asio::buffer(buffer_), asio::as_tuple(asio::use_awaitable));
        ec = EndStep(state, read_ec);
        n = got;
      }
    }
    if (ec) co_return Status::Error(IoError("read", ec));
    end_ = n;
  }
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
  if (text == "EOF") return text;
  error_code local_ec, remote_ec;
  const auto local = socket_.local_endpoint(local_ec);
  const auto remote = socket_.remote_endpoint(remote_ec);
  if (local_ec || remote_ec) return std::string(what) + ": " + text;
  return std::string(what) + " tcp " + EndpointText(local) + "->" + EndpointText(remote) + ": " + text;
}

}  // namespace mailgauge::probe
