#include "probe/tls_client.h"

#include <string>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "config/file_io.h"

namespace mailgauge::probe {
namespace asio = boost::asio;

namespace {

// A file's PEM text, read here rather than by OpenSSL: a file that cannot be
// read is named with the system's reason, and a device or a pipe given by
// mistake is read only up to the configuration file limit.
Result<std::string> ReadPem(const char* key, const std::string& path) {
  // A NUL byte would cut the path short inside the C calls.
  if (path.find('\0') != std::string::npos) return Status::Error(std::string(key) + ": invalid path");
  Result<std::string> text = config::detail::ReadWholeFile(path);
  if (!text.ok()) return Status::Error(std::string(key) + ": " + text.status().message());
  return text;
}

Status Failed(const std::string& what, const boost::system::error_code& ec) {
  ERR_clear_error();
  return Status::Error(what + ": " + ec.message());
}

// Key material is wiped from memory once OpenSSL holds its own copy.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> NewClientContext(const config::TLSSettings& tls) {
  // The reader's rules let a certificate file go with an inline key or a
  // key reference (and the other way round); neither of those is read, and
  // a probe must not go out without the certificate it was given.
  if (tls.cert_file.empty() != tls.key_file.empty()) {
    return Status::Error("cert_file and key_file take effect only together; give both as files");
  }

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // A module's CA file is the whole trust of its probes: a server that the
  // system's store would accept but that CA did not issue fails. The file
  // is read even when nothing is verified: a file that is not there is a
  // mistake in the configuration either way.
  if (!tls.ca_file.empty()) {
    Result<std::string> pem = ReadPem("ca_file", tls.ca_file);
    if (!pem.ok()) return pem.status();
    context->add_certificate_authority(asio::buffer(*pem), ec);
    if (ec) return Failed("ca_file " + tls.ca_file, ec);
  }
  if (tls.insecure_skip_verify) {
    context->set_verify_mode(asio::ssl::verify_none, ec);
  } else {
    context->set_verify_mode(asio::ssl::verify_peer, ec);
    if (tls.ca_file.empty()) {
      context->set_default_verify_paths(ec);
      if (ec) return Failed("the system's trust store", ec);
    }
  }
  if (!tls.cert_file.empty()) {
    Result<std::string> chain = ReadPem("cert_file", tls.cert_file);
    if (!chain.ok()) return chain.status();
    Result<std::string> key_text = ReadPem("key_file", tls.key_file);
    if (!key_text.ok()) return key_text.status();
    const Wiped key{std::move(*key_text)};
    // The key first: a certificate set after it that does not match is
    // caught below, with a message naming both files.
    context->use_private_key(asio::buffer(key.text), asio::ssl::context::pem, ec);
    if (ec) return Failed("key_file " + tls.key_file, ec);
    context->use_certificate_chain(asio::buffer(*chain), ec);
    if (ec) return Failed("cert_file " + tls.cert_file, ec);
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
      ERR_clear_error();
      return Status::Error("key_file " + tls.key_file + " does not match cert_file " + tls.cert_file);
    }
  }
  SSL_CTX* native = context->native_handle();
  if (tls.min_version != 0 && SSL_CTX_set_min_proto_version(native, tls.min_version) != 1) {
    ERR_clear_error();
    return Status::Error("min_version: not supported by the TLS library");
  }
  if (tls.max_version != 0 && SSL_CTX_set_max_proto_version(native, tls.max_version) != 1) {
    ERR_clear_error();
    return Status::Error("max_version: not supported by the TLS library");
  }
  if (tls.dane && SSL_CTX_dane_enable(native) <= 0) {
    ERR_clear_error();
    return Status::Error("cannot enable DANE on the TLS context");
  }
  return context;
}

}  // namespace mailgauge::probe
