// What the probe reports about a TLS connection once its handshake is done:
// the negotiated protocol number and the server's leaf certificate.
// Pure functions over an established SSL object; call them from the thread
// that owns the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// What a person reading a probe's transcript wants to know about its TLS
// connection. Names are OpenSSL's ("TLSv1.3", "TLS_AES_256_GCM_SHA384");
// distinguished names in RFC 2253 form; times "YYYY-MM-DD HH:MM:SS UTC".
struct TlsDescription {
  std::string version;
  std::string cipher;
  bool has_certificate = false;  // the rest is about the leaf certificate
  std::string subject;
  std::string issuer;
  std::vector<std::string> alt_names;  // "DNS:mx.example.com", "IP:192.0.2.1", "email:..."
  std::string not_before;
  std::string not_after;
};

TlsDescription DescribeTls(const SSL* ssl);

}  // namespace mailgauge::probe
