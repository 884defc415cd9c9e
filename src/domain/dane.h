// DANE for one TLS connection to a mail server, with OpenSSL's DANE
// support: the usable TLSA records are handed to the session before the
// handshake, the handshake is let finish whatever they say, and the verdict
// is read afterwards, so the certificate's other facts (its expiry, whether
// it is valid for the host name under the usual CA rules) are still there to
// report when DANE fails.
//
//   EnableDaneOnContext(context);           // once, when the context is made
//   connection.SetTlsPreparer([&](SSL* ssl) { return PrepareDane(ssl, host, records).status(); });
//   ... handshake (without the connection's own verification) ...
//   DaneVerdict dane = JudgeDane(connection.ssl());
//   PkixVerdict pkix = CheckPkix(connection.ssl(), host);
//
// Only DANE-TA (2) and DANE-EE (3) records are used, as dns::ClassifyTlsa
// says; the server's own certificate is matched by DANE-EE without any name
// check, while a chain to a DANE-TA key must still name the host.
//
// Thread safety: EnableDaneOnContext changes the context and must run before
// other threads use it; the rest works on one SSL object, from the thread
// that owns its connection.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <openssl/ssl.h>

#include "dns/answer.h"
#include "util/status.h"

namespace mailgauge::domain {

// Lets sessions made from `context` use DANE. Fails (kTls) when OpenSSL
// refuses; calling it again on the same context does nothing.
Status EnableDaneOnContext(SSL_CTX* context);

// Before the handshake: checks the chain against the usable ones of
// `records` for `host` (also sent as SNI unless a name is set already), and
// lets the handshake finish however that check ends. Returns how many
// records OpenSSL took. Fails with kNotFound ("no usable TLSA records") when
// it took none, and with kTls when the context has no DANE or the host name
// is empty or holds a NUL byte.
Result<std::size_t> PrepareDane(SSL* ssl, const std::string& host, std::span<const dns::TlsaRecord> records);

struct DaneVerdict {
  bool verified = false;
  // The record that matched, and the depth in the server's chain of the
  // certificate it matched (0: the server's own; 1 and up: an issuer).
  std::optional<dns::TlsaRecord> matched;
  int depth = -1;
  // Why the chain did not verify (OpenSSL's text: "no matching DANE TLSA
  // records", "hostname mismatch", ...); empty when verified.
  std::string reason;
};

// After a handshake prepared by PrepareDane.
DaneVerdict JudgeDane(const SSL* ssl);

struct PkixVerdict {
  bool valid = false;
  std::string reason;  // OpenSSL's text when not valid
};

// Whether the chain the server presented verifies for `host` against the
// trust store of the session's context (the module's CA file, or the
// system's), whatever DANE said: the check a sender makes without DANE, and
// the one an MTA-STS policy in enforce mode requires. Only subjectAltName
// names count, as in the connection's own verification.
PkixVerdict CheckPkix(const SSL* ssl, const std::string& host);

}  // namespace mailgauge::domain
