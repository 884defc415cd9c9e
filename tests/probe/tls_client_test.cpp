// The TLS client contexts start-up makes for the modules whose tls_config
// names files or versions: the files are read then, and a failure stops the
// module file with the line of its tls_config.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/config.h"
#include "fixtures/certs.h"
#include "fixtures/temp_dir.h"
#include "probe/tls_client.h"

namespace mailgauge::probe {
namespace {

using ::testing::HasSubstr;

// Parsing, then resolving as start-up does.
Status Load(const std::string& text, config::Config& into) {
  Status status = config::ParseConfig(text, into);
  return status.ok() ? config::ResolveConfig(into, NewClientContext) : status;
}

// A directory: it opens, and fails to read as a file, even for root.
std::string Unreadable(const mailgauge::testing::TempDir& dir, const std::string& name) {
  std::filesystem::create_directories(dir.File(name));
  return dir.File(name);
}

TEST(NewClientContextTest, TlsConfigFilesMakeTheModulesClientContext) {
  mailgauge::testing::TempDir dir;
  auto ca = mailgauge::testing::MakeCaSigned(dir.File(""), "client");
  ASSERT_TRUE(ca.ok()) << ca.status().message();
  auto other = mailgauge::testing::MakeSelfSigned(dir.File(""), "other");
  ASSERT_TRUE(other.ok()) << other.status().message();
  const std::string garbage = dir.Write("garbage.pem", "not a certificate\n");
  const std::string missing = dir.File("missing.pem");
  const std::string folder = Unreadable(dir, "folder.pem");

  struct Case {
    std::string settings;  // flow style, under tls_config
    bool context;          // a context of its own
    std::string error;     // empty: accepted
  } cases[] = {
      {"{}", false, ""},
      {"{server_name: mx.example, insecure_skip_verify: true}", false, ""},
      {"{ca: inline, cert: inline, key: inline}", false, ""},
      {"{ca_file: " + ca->ca_file + "}", true, ""},
      {"{ca_file: " + ca->ca_file + ", insecure_skip_verify: true}", true, ""},
      {"{cert_file: " + ca->cert_file + ", key_file: " + ca->key_file + "}", true, ""},
      {"{min_version: TLS13}", true, ""},
      {"{max_version: TLS12, insecure_skip_verify: true}", true, ""},
      {"{ca_file: " + missing + "}", false,
       "yaml: type mismatch: line 5: modules.m.smtp.tls_config: ca_file: open " + missing +
           ": No such file or directory"},
      // Read even when nothing is verified.
      {"{ca_file: " + missing + ", insecure_skip_verify: true}", false, "ca_file: open " + missing},
      {"{ca_file: " + folder + "}", false, "ca_file: read " + folder + ": Is a directory"},
      {"{ca_file: " + garbage + "}", false, "ca_file " + garbage + ": "},
      {"{cert_file: " + garbage + ", key_file: " + ca->key_file + "}", false, "cert_file " + garbage + ": "},
      {"{cert_file: " + ca->cert_file + ", key_file: " + missing + "}", false, "key_file: open " + missing},
      {"{cert_file: " + ca->cert_file + ", key_file: " + other->key_file + "}", false,
       "key_file " + other->key_file + " does not match cert_file " + ca->cert_file},
      // The rules allow a file beside an inline key; only files take effect.
      {"{cert_file: " + ca->cert_file + ", key: inline}", false,
       "cert_file and key_file take effect only together; give both as files"},
      {"{cert: inline, key_file: " + ca->key_file + "}", false,
       "cert_file and key_file take effect only together; give both as files"},
  };
  for (const Case& c : cases) {
    const std::string text = "modules:\n  m:\n    smtp:\n      tls_config:\n        " + c.settings + "\n";
    config::Config into;
    Status status = Load(text, into);
    if (c.error.empty()) {
      ASSERT_TRUE(status.ok()) << c.settings << ": " << status.message();
      EXPECT_EQ(into.modules["m"].smtp.tls_config.client_context != nullptr, c.context) << c.settings;
    } else {
      EXPECT_THAT(status.message(), HasSubstr(c.error)) << c.settings;
    }
  }

  // Copies of a module share its context.
  config::Config config;
  ASSERT_TRUE(Load("modules:\n  m:\n    smtp:\n      tls_config: {min_version: TLS12}\n", config).ok());
  const config::Module copy = config.modules.at("m");
  EXPECT_EQ(copy.smtp.tls_config.client_context, config.modules.at("m").smtp.tls_config.client_context);
}

}  // namespace
}  // namespace mailgauge::probe
