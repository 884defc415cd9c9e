// The listener's web configuration file: TLS for the listener, extra
// response headers and HTTP basic authentication, in the file format that
// Prometheus exporters share:
//
//   tls_server_config:
//     cert_file: server.crt          # both required for TLS
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//     min_version: TLS12             # TLS10..TLS13; TLS12 when absent
//     max_version: TLS13
//     cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]
//   http_server_config:
//     headers: {Strict-Transport-Security: max-age=31536000}
//   basic_auth_users:
//     prometheus: $2y$10$...         # bcrypt hashes only
//
// Unlike the module file, a key this reader does not know is an error: a
// misspelt key in a security setting must not silently leave the listener
// open. Relative file names are taken from the web configuration file's
// folder. Reading checks everything that can be checked without OpenSSL: the
// files are read by the listener's TLS set-up.
//
// Thread safety: pure functions over values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/status.h"

namespace mailgauge::config {

// How the listener treats client certificates.
enum class ClientAuth {
  kNone,                // NoClientCert: none asked for
  kRequest,             // RequestClientCert: asked for, not required, not verified
  kRequireAny,          // RequireAnyClientCert: required, not verified
  kVerifyIfGiven,       // VerifyClientCertIfGiven: not required, verified when given
  kRequireAndVerify,    // RequireAndVerifyClientCert: required and verified
};

struct WebTlsConfig {
  std::string cert_file;  // absolute paths once read
  std::string key_file;
  ClientAuth client_auth = ClientAuth::kNone;
  std::string client_ca_file;
  std::uint16_t min_version = 0x0303;  // TLS 1.2
  std::uint16_t max_version = 0;       // 0: the highest the library offers
  std::vector<std::string> cipher_suites;  // IANA names, as the file writes them
};

struct WebConfig {
  bool tls = false;  // a tls_server_config section was given
  WebTlsConfig tls_config;
  std::vector<std::pair<std::string, std::string>> headers;  // in file order
  std::map<std::string, std::string> users;  // user name -> bcrypt hash
};

// Parses the text of a web configuration file whose folder is `base_dir`
// (for relative file names). Errors carry line numbers where the YAML has
// them.
Result<WebConfig> ParseWebConfig(const std::string& yaml_text, const std::string& base_dir);

// Reads and parses the file at `path`; errors name the file.
Result<WebConfig> LoadWebConfig(const std::string& path);

}  // namespace mailgauge::config
