/*
 * Feeds YAML text to ParseWebConfig and checks the settings it returns or the exact message it
 * fails with. One document that uses all three sections fixes how values come out: paths resolved
 * against a directory, a TLS version as its protocol number, headers in order. A table of small
 * faulty documents then pins the wording and position of the errors, and LoadWebConfig is called
 * once, for a file that cannot be opened.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/web_config.h"

namespace mailgauge::config {
namespace {

const std::string kHash = "$2y$10$cBPEALyQpqgb.BB4fHDmCOtpOk6.pGiT02j7kphWARlnFBLZbE4qq";

TEST(WebConfigTest, ReadsEverySetting) {
  // The second argument is the directory that relative file names start from; its trailing slash
  // must not show up doubled in the results.
  auto config = ParseWebConfig(R"(
tls_server_config:
  cert_file: certs/server.crt
  key_file: /abs/server.key
  client_ca_file: ../ca.crt
  min_version: TLS13
  cipher_suites: [TLS_AES_128_GCM_SHA256, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]
http_server_config:
  http2: true
  headers:
    X-Frame-Options: deny
    Strict-Transport-Security: max-age=1
basic_auth_users:
  prometheus: )" + kHash + "\n",
                               "/etc/web/");
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_TRUE(config->tls);
  EXPECT_EQ(config->tls_config.cert_file, "/etc/web/certs/server.crt");
  EXPECT_EQ(config->tls_config.key_file, "/abs/server.key");
  // The ".." is resolved, not just appended: /etc/web/ and ../ca.crt give /etc/ca.crt.
  EXPECT_EQ(config->tls_config.client_ca_file, "/etc/ca.crt");
  // A client CA given without client_auth_type means client certificates are checked.
  EXPECT_EQ(config->tls_config.client_auth, ClientAuth::kRequireAndVerify);
  // The protocol number that stands for TLS 1.3 on the wire.
  EXPECT_EQ(config->tls_config.min_version, 0x0304);
  EXPECT_EQ(config->tls_config.cipher_suites.size(), 2u);
  ASSERT_EQ(config->headers.size(), 2u);
  // Sorted by name, Strict-Transport-Security would come first, so this shows that headers keep
  // the order of the document.
  EXPECT_EQ(config->headers[0], (std::pair<std::string, std::string>{"X-Frame-Options", "deny"}));
  EXPECT_EQ(config->users.at("prometheus"), kHash);

  // Empty text is a valid configuration with TLS off and no users, not an error.
  auto empty = ParseWebConfig("", "/");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->tls);
  EXPECT_TRUE(empty->users.empty());
}

TEST(WebConfigTest, MistakesAreErrors) {
  const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // The message for TLS1.2 is the only one in this table without the yaml prefix and a position.
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: a.crt\n  key_fil: a.key\n",
       "yaml: type mismatch: line 3: tls_server_config.key_fil: unknown key"},
      {"basic_auth_user:\n  a: " + kHash + "\n", "yaml: type mismatch: line 2: basic_auth_user: unknown key"},
      {"tls_server_config:\n  cert_file: a.crt\n",
       "yaml: type mismatch: line 2: tls_server_config: tls_server_config needs cert_file and key_file"},
      {"tls_server_config:\n", "yaml: type mismatch: line 2: tls_server_config: tls_server_config needs cert_file and key_file"},
      {tls + "  client_auth_type: RequireClientCert\n",
       "yaml: type mismatch: line 2: tls_server_config: unknown client_auth_type \"RequireClientCert\" (NoClientCert, "
       "RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert)"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "yaml: type mismatch: line 2: tls_server_config: client_auth_type VerifyClientCertIfGiven needs client_ca_file"},
      {tls + "  client_auth_type: NoClientCert\n  client_ca_file: ca.crt\n",
       "yaml: type mismatch: line 2: tls_server_config: client_ca_file is given but client_auth_type NoClientCert does "
       "not verify client certificates"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "yaml: type mismatch: line 2: tls_server_config: max_version is lower than min_version"},
      {tls + "  min_version: TLS1.2\n", "unknown TLS version: TLS1.2"},
      {"basic_auth_users:\n  admin: secret\n",
       "yaml: type mismatch: line 2: basic_auth_users.admin: not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {"basic_auth_users:\n  admin: $1$abc$def\n",
       "yaml: type mismatch: line 2: basic_auth_users.admin: not a bcrypt hash ($2a$, $2b$ or $2y$)"},
      {"basic_auth_users:\n  \"a:b\": " + kHash + "\n",
       "yaml: type mismatch: line 2: basic_auth_users.a:b: a user name must be non-empty and without \":\""},
      {"http_server_config:\n  headers:\n    Content-Length: \"5\"\n",
       "yaml: type mismatch: line 3: http_server_config.headers.Content-Length: this header is set by the server itself"},
      {"http_server_config:\n  headers:\n    \"Bad Name\": x\n",
       "yaml: type mismatch: line 3: http_server_config.headers.Bad Name: not a header name"},
  };
  for (const Case& c : cases) {
    auto config = ParseWebConfig(c.text, "/");
    ASSERT_FALSE(config.ok()) << c.text;
    // Whole messages are compared, so a change of wording, quoting or line number in the parser
    // fails here.
    EXPECT_EQ(config.status().message(), c.error) << c.text;
  }
  // The path appears twice: once in front of the whole message and once in the text of the failed
  // open.
  EXPECT_EQ(LoadWebConfig("/nonexistent/web.yml").status().message(),
            "web configuration file /nonexistent/web.yml: open /nonexistent/web.yml: No such file or directory");
}

}  // namespace
}  // namespace mailgauge::config
