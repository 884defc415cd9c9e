// What the probe reports about a TLS connection once its handshake is done:
// the negotiated protocol number and the server's leaf certificate.
// Pure functions over an established SSL object; call them from the thread
// that owns the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace mailgauge::probe {

// The SHA-256 digest of the DER encoding of the first certificate the server
// presented, as 64 lower-case hexadecimal digits; empty when it presented
// none.
std::string GetFingerprint(const SSL* ssl);

struct TlsFacts {
  int version = 0;                        // 771 for TLS 1.2, 772 for TLS 1.3
  std::optional<std::int64_t> not_after;  // leaf end of validity, Unix seconds
  std::string fingerprint;                // GetFingerprint
};

TlsFacts ReadTlsFacts(const SSL* ssl);

}  // namespace mailgauge::probe
