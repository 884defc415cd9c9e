/*
 * Copies a TLS connection's parameters and the peer's leaf certificate into plain values that no
 * longer depend on the SSL object. ReadTlsFacts yields numbers and a digest; DescribeTls yields
 * readable strings built by the helpers in the unnamed namespace. The certificate is borrowed
 * through get0 calls and must not be freed here. A certificate value that cannot be read is left
 * empty.
 */
#include "probe/tls_facts.h"

#include <algorithm>
#include <ctime>
#include <memory>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace mailgauge::probe {

std::string GetFingerprint(const SSL* ssl) {
  const X509* leaf = ssl == nullptr ? nullptr : SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(leaf, EVP_sha256(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // SHA-256 sets length to 32, which makes 64 digits; the byte 0xa7 becomes 'a' (its high half,
  // 10) and then '7'.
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
    // ASN1_TIME_to_tm fills in UTC, so timegm has to convert it; mktime would shift it by the
    // host's time zone. A date that does not parse leaves not_after unset.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &when) == 1) {
      facts.not_after = static_cast<std::int64_t>(timegm(&when));
    }
    facts.fingerprint = GetFingerprint(ssl);
  }
  return facts;
}

namespace {

std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || name == nullptr) return {};
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  // The BIO owns these bytes and adds no terminating NUL, so they are copied by length before bio
  // is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm when{};
  // The null check must come first: ASN1_TIME_to_tm takes a null pointer to mean the current time.
  if (time == nullptr || ASN1_TIME_to_tm(time, &when) != 1) return {};
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &when);
  return std::string(text, n);
}

std::string AltNameText(const GENERAL_NAME* name) {
  const auto text = [](const char* kind, const ASN1_STRING* value) {
    // ASN.1 strings carry a length and may contain a NUL, so the length decides where the text
    // ends. Nothing is escaped here; TlsTranscriptLines does that.
    return std::string(kind) +
           std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
  };
  switch (name->type) {
    case GEN_DNS:
      return text("DNS:", name->d.dNSName);
    case GEN_EMAIL:
      return text("email:", name->d.rfc822Name);
    case GEN_URI:
      return text("URI:", name->d.uniformResourceIdentifier);
    case GEN_IPADD: {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      if (ASN1_STRING_length(ip) == 4) {
        return "IP:" + boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
      }
      if (ASN1_STRING_length(ip) == 16) {
        boost::asio::ip::address_v6::bytes_type v6;
        std::copy(bytes, bytes + 16, v6.begin());
        return "IP:" + boost::asio::ip::address_v6(v6).to_string();
      }
      return "IP:?";
    }
    default:
      return "other";
  }
}

}  // namespace

TlsDescription DescribeTls(const SSL* ssl) {
  TlsDescription out;
  if (ssl == nullptr) return out;
  out.version = SSL_get_version(ssl);
  if (const char* cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl))) out.cipher = cipher;
  const X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) return out;
  out.has_certificate = true;
  out.subject = NameText(X509_get_subject_name(leaf));
  out.issuer = NameText(X509_get_issuer_name(leaf));
  out.not_before = TimeText(X509_get0_notBefore(leaf));
  out.not_after = TimeText(X509_get0_notAfter(leaf));
  // Unlike the certificate, the decoded list belongs to the caller, hence GENERAL_NAMES_free
  // below. It is null when the extension is absent or does not decode.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      out.alt_names.push_back(AltNameText(sk_GENERAL_NAME_value(names, i)));
    }
    GENERAL_NAMES_free(names);
  }
  return out;
}

}  // namespace mailgauge::probe
