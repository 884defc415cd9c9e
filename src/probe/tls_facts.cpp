#include "probe/tls_facts.h"

#include <ctime>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace mailgauge::probe {

std::string GetFingerprint(const SSL* ssl) {
  const X509* leaf = ssl == nullptr ? nullptr : SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

TlsFacts ReadTlsFacts(const SSL* ssl) {
  TlsFacts facts;
  facts.version = SSL_version(ssl);
  if (const X509* leaf = SSL_get0_peer_certificate(ssl)) {
    std::tm when{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &when) == 1) {
      facts.not_after = static_cast<std::int64_t>(timegm(&when));
    }
    facts.fingerprint = GetFingerprint(ssl);
  }
  return facts;
}

}  // namespace mailgauge::probe
