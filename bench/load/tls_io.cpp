/*
 * Builds the client and server contexts from PEM files; each SSL created from one inherits its
 * settings, and the caller frees the context with SSL_CTX_free.
 */
#include "tls_io.h"

#include <cstdio>

#include <openssl/x509v3.h>

namespace mailgauge::bench {

SSL_CTX* MakeClientContext(const std::string& ca) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return nullptr;
  }
  // With this mode a chain that fails verification ends the handshake, which HandshakeStep reports
  // as kFailed.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx),
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // WriteSome erases sent bytes from `out`, which can also grow between tries, so a retried
  // SSL_write may see another address; without the moving-buffer mode OpenSSL rejects that retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

SSL_CTX* MakeServerContext(const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The checks stop at the first failure; the last one confirms that the key matches the
  // certificate loaded before it.
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_print_errors_fp(stderr);
    if (ctx != nullptr) SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

}  // namespace mailgauge::bench
