#include "domain/dane.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "dns/dane.h"

namespace mailgauge::domain {

namespace {

// OpenSSL's getters take a non-const SSL* although they only read.
SSL* Mutable(const SSL* ssl) { return const_cast<SSL*>(ssl); }

struct StoreContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};

}  // namespace

Status EnableDaneOnContext(SSL_CTX* context) {
  if (SSL_CTX_dane_enable(context) <= 0) {
    ERR_clear_error();
    return Status::Error(Status::Kind::kTls, "tls: cannot enable DANE");
  }
  return Status::Ok();
}

Result<std::size_t> PrepareDane(SSL* ssl, const std::string& host, std::span<const dns::TlsaRecord> records) {
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Status::Error(Status::Kind::kTls, "tls: invalid DANE host name");
  }
  bool any_usable = false;
  for (const dns::TlsaRecord& record : records) any_usable = any_usable || dns::ClassifyTlsa(record) == dns::TlsaUsability::kUsable;
  if (!any_usable) return Status::Error(Status::Kind::kNotFound, "no usable TLSA records");

  if (SSL_dane_enable(ssl, host.c_str()) <= 0) {
    ERR_clear_error();
    return Status::Error(Status::Kind::kTls, "tls: cannot enable DANE for this session");
  }
  // A sender reaches the MX by a name from DNS; the server's own key, once
  // its digest is in the signed zone, needs no name in the certificate.
  SSL_dane_set_flags(ssl, DANE_FLAG_NO_DANE_EE_NAMECHECKS);
  std::size_t taken = 0;
  for (const dns::TlsaRecord& record : records) {
    // PKIX usages would be taken too, but SMTP has no agreed CA set for them.
    if (dns::ClassifyTlsa(record) != dns::TlsaUsability::kUsable) continue;
    const int added = SSL_dane_tlsa_add(ssl, record.usage, record.selector, record.matching_type,
                                        reinterpret_cast<const unsigned char*>(record.data.data()), record.data.size());
    if (added > 0) {
      ++taken;
    } else {
      ERR_clear_error();  // one record OpenSSL cannot use leaves the others standing
    }
  }
  if (taken == 0) return Status::Error(Status::Kind::kNotFound, "no usable TLSA records");
  // The handshake goes on whatever the check says: the verdict is read
  // afterwards, and the certificate is still reported.
  SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  return taken;
}

DaneVerdict JudgeDane(const SSL* ssl) {
  DaneVerdict verdict;
  const long result = SSL_get_verify_result(ssl);
  std::uint8_t usage = 0, selector = 0, matching_type = 0;
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  const int depth = SSL_get0_dane_tlsa(Mutable(ssl), &usage, &selector, &matching_type, &data, &length);
  if (result == X509_V_OK && depth >= 0 && data != nullptr) {
    verdict.verified = true;
    verdict.depth = depth;
    verdict.matched = dns::TlsaRecord{usage, selector, matching_type,
                                      std::string(reinterpret_cast<const char*>(data), length)};
    return verdict;
  }
  verdict.reason = result == X509_V_OK ? "no matching DANE TLSA records" : X509_verify_cert_error_string(result);
  return verdict;
}

PkixVerdict CheckPkix(const SSL* ssl, const std::string& host) {
  PkixVerdict verdict;
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (leaf == nullptr) {
    verdict.reason = "no certificate";
    return verdict;
  }
  if (host.empty() || host.find('\0') != std::string::npos) {
    verdict.reason = "invalid host name";
    return verdict;
  }
  std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
  // The client's peer chain holds the server's own certificate first.
  if (!context || X509_STORE_CTX_init(context.get(), store, leaf, SSL_get_peer_cert_chain(ssl)) != 1 ||
      X509_STORE_CTX_set_default(context.get(), "ssl_server") != 1) {
    ERR_clear_error();
    verdict.reason = "cannot set up the verification";
    return verdict;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    ERR_clear_error();
    verdict.reason = "invalid host name";
    return verdict;
  }
  if (X509_verify_cert(context.get()) == 1) {
    verdict.valid = true;
  } else {
    verdict.reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
  }
  ERR_clear_error();
  return verdict;
}

}  // namespace mailgauge::domain
