// Non-blocking socket I/O for the load tools, in the clear or through
// OpenSSL straight on the socket, and the two TLS contexts they use: the
// client's (verifying like a probe) and the sink's server context.
//
// The per-call steps are inline and do exactly the calls a tool would make
// itself (one read, write or handshake call per step, errno and OpenSSL's
// error queue left for the caller to read): sharing them adds no work to a
// conversation.
//
// Thread safety: a context may be shared by every thread; a connection and
// its SSL object belong to one thread at a time.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace mailgauge::bench {

// Owns one connection's TLS session (none while it is in the clear).
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A client context that verifies the server's chain against the CA file at
// `ca` (PEM) and, once a session is given an address with
// X509_VERIFY_PARAM_set1_ip_asc, its address, as a probe does. Null when the
// file cannot be loaded.
SSL_CTX* MakeClientContext(const std::string& ca);

// A server context with the certificate chain and key from PEM files.
// Buffers are released while a connection is idle: thousands of connections
// wait through a greeting delay. Null (OpenSSL's errors printed to standard
// error) when the files cannot be used.
SSL_CTX* MakeServerContext(const std::string& cert, const std::string& key);

enum class Io {
  kDone,       // the step completed (bytes read, all written, handshake over)
  kWantRead,   // wait until the socket is readable (or try again later)
  kWantWrite,  // wait until the socket is writable
  kClosed,     // the peer closed the connection (reads only)
  kFailed,     // an error: errno in the clear, OpenSSL's error queue in TLS
};

// One step of the handshake of `ssl`.
inline Io HandshakeStep(SSL* ssl) {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl);
  if (r == 1) return Io::kDone;
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::kWantWrite;
    default:
      return Io::kFailed;
  }
}

// One read of what is there into `buffer`: kDone with `n` > 0 bytes, or why
// there were none. A plain read that is interrupted counts as kWantRead.
inline Io ReadSome(int fd, SSL* ssl, char* buffer, std::size_t size, std::size_t& n) {
  n = 0;
  if (ssl != nullptr) {
    ERR_clear_error();
    const int r = SSL_read(ssl, buffer, static_cast<int>(size));
    if (r > 0) {
      n = static_cast<std::size_t>(r);
      return Io::kDone;
    }
    switch (SSL_get_error(ssl, r)) {
      case SSL_ERROR_WANT_READ:
        return Io::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return Io::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        return Io::kClosed;
      default:
        return Io::kFailed;
    }
  }
  const ssize_t r = read(fd, buffer, size);
  if (r > 0) {
    n = static_cast<std::size_t>(r);
    return Io::kDone;
  }
  if (r == 0) return Io::kClosed;
  return errno == EAGAIN || errno == EINTR ? Io::kWantRead : Io::kFailed;
}

// Writes as much of `out` as the socket takes and erases what went: kDone
// when all of it went, kWantWrite or kWantRead when the socket (or TLS)
// must wait, kFailed on an error.
inline Io WriteSome(int fd, SSL* ssl, std::string& out) {
  while (!out.empty()) {
    if (ssl != nullptr) {
      ERR_clear_error();
      const int r = SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      if (r <= 0) {
        const int reason = SSL_get_error(ssl, r);
        if (reason == SSL_ERROR_WANT_WRITE) return Io::kWantWrite;
        if (reason == SSL_ERROR_WANT_READ) return Io::kWantRead;
        return Io::kFailed;
      }
      out.erase(0, static_cast<std::size_t>(r));
      continue;
    }
    const ssize_t n = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Io::kWantWrite;
      return Io::kFailed;
    }
    out.erase(0, static_cast<std::size_t>(n));
  }
  return Io::kDone;
}

}  // namespace mailgauge::bench
