// DANE judged on real TLS handshakes with a real server (aiosmtpd, implicit
// TLS) presenting a chain from a test CA: DANE-EE and DANE-TA matches, a
// mismatch that still lets the handshake finish, and the CA check of the
// host name reported apart from DANE.
#include "domain/dane.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>

#include "probe/tls_client.h"
#include "fixtures/certs.h"
#include "fixtures/smtp_server_process.h"
#include "fixtures/temp_dir.h"
#include "probe/connection.h"
#include "probe/run_awaitable.h"
#include "probe/tls_facts.h"

namespace mailgauge::domain {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using dns::TlsaRecord;

using testing::ReadFile;
using testing::SpkiSha256;

// The suite shares one server process and one set of certificate files, while each test gets its
// own io_context and a client context with DANE switched on. Handshake() does the work for the
// tests: it connects over loopback, prepares the session with TLSA records, finishes TLS and only
// then reads the verdicts into an Outcome. The order matters, because records must be on the
// session before the handshake and a verdict exists only after it.
class DaneTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    testing::CertificateRequest request;
    request.common_name = "mx1.mg.test";
    // The certificate is good for this name alone, so the cases can use mx2.mg.test as a name that
    // must fail the host check.
    request.dns_names = {"mx1.mg.test"};
    request.ip_addresses = {};
    auto made = testing::MakeCaSigned(dir_->path(), "mx1", request);
    // A failure here leaves the function before server_ is set, and SetUp() then stops the tests
    // on the null pointer.
    ASSERT_TRUE(made.ok()) << made.status().message();
    certs_ = new testing::CertificateFiles(*made);
    // The server sends its CA too, as a DANE-TA record needs.
    const std::string chain = dir_->Write("mx1-chain.crt", ReadFile(certs_->cert_file) + ReadFile(certs_->ca_file));
    testing::SmtpServerProcess::Options options;
    options.mode = testing::SmtpServerProcess::Mode::kImplicitTls;
    options.cert_file = chain;
    options.key_file = certs_->key_file;
    server_ = new testing::SmtpServerProcess(options, dir_->path());
    const Status started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.message();
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the server was given paths inside the directory that dir_ stands
    // for, so it goes first.
    delete server_;
    delete certs_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    config::TLSSettings tls;
    // With the test CA trusted, the PKIX verdict in these tests depends on the host name and not
    // on an unknown issuer.
    tls.ca_file = certs_->ca_file;
    auto context = probe::NewClientContext(tls);
    ASSERT_TRUE(context.ok()) << context.status().message();
    context_ = *context;
    // DANE has to be on in the context before a session is made from it; PrepareDane() refuses a
    // session whose context lacks it.
    ASSERT_TRUE(EnableDaneOnContext(context_->native_handle()).ok());
  }

  // Filled from top to bottom. When a step fails, the fields after it keep their defaults, so
  // check the statuses before reading the verdicts.
  struct Outcome {
    Status handshake;
    Status prepared;
    DaneVerdict dane;
    PkixVerdict pkix;
    probe::TlsFacts facts;
  };

  // Connects, hands `records` to the session for `host`, shakes hands and
  // reads the verdicts.
  Outcome Handshake(const std::string& host, const std::vector<TlsaRecord>& records) {
    Outcome outcome;
    auto work = [&]() -> asio::awaitable<void> {
      // One absolute limit of ten seconds covers both the connect and the handshake.
      const auto until = Clock::now() + std::chrono::seconds(10);
      probe::Connection connection(co_await asio::this_coro::executor, until);
      const probe::ResolvedAddress address = *probe::ParseIpLiteral("127.0.0.1");
      // The address is loopback whatever `host` says. The name is used only for TLS and DANE, so
      // mx2.mg.test needs no DNS entry.
      outcome.handshake = co_await connection.Connect({&address, 1}, server_->port(), until);
      if (!outcome.handshake.ok()) co_return;
      // Must be set before Handshake(), which is where the preparer gets the session. Its status
      // is kept for the test and also returned, so a failed preparation ends the handshake with
      // the same message.
      connection.SetTlsPreparer([&](SSL* ssl) {
        outcome.prepared = PrepareDane(ssl, host, records).status();
        return outcome.prepared;
      });
      outcome.handshake = co_await connection.Handshake(*context_, host, false, until);
      if (!outcome.handshake.ok()) co_return;
      outcome.dane = JudgeDane(connection.ssl());
      outcome.pkix = CheckPkix(connection.ssl(), host);
      outcome.facts = probe::ReadTlsFacts(connection.ssl());
    };
    // RunAwaitable() gets a coroutine with a value, so this wrapper adds a bool to the void
    // `work`. The lambda object lives until the full expression ends, so its captures outlast the
    // coroutine.
    testing::RunAwaitable(io_, [&]() -> asio::awaitable<bool> {
      co_await work();
      co_return true;
    }());
    return outcome;
  }

  static testing::TempDir* dir_;
  static testing::CertificateFiles* certs_;
  static testing::SmtpServerProcess* server_;
  asio::io_context io_;
  std::shared_ptr<asio::ssl::context> context_;
};

testing::TempDir* DaneTest::dir_ = nullptr;
testing::CertificateFiles* DaneTest::certs_ = nullptr;
testing::SmtpServerProcess* DaneTest::server_ = nullptr;

TEST_F(DaneTest, VerdictsAfterAFinishedHandshake) {
  const TlsaRecord ee{3, 1, 1, SpkiSha256(certs_->cert_file)};
  const TlsaRecord ta{2, 1, 1, SpkiSha256(certs_->ca_file)};
  // 32 bytes is the length of a SHA-256 digest, so the record is usable but matches neither key in
  // the chain.
  const TlsaRecord other{3, 1, 1, std::string(32, '\x5a')};
  const TlsaRecord pkix_ee{1, 1, 1, ee.data};  // matches, but is not for SMTP
  struct Case {
    const char* name;
    std::string host;
    std::vector<TlsaRecord> records;
    bool verified;
    std::optional<TlsaRecord> matched;
    // Position of the matched certificate in the chain: 0 for the server's own, 1 for the CA above
    // it, -1 when nothing matched.
    int depth;
    const char* reason;
    bool pkix_valid;
  };
  // DANE and PKIX are expected separately. With {ta} and mx2.mg.test the CA key is in the chain,
  // yet the name check fails, so the record does not count as matched and the depth stays -1.
  const std::vector<Case> cases = {
      {"3 1 1 match", "mx1.mg.test", {ee}, true, ee, 0, "", true},
      {"2 1 1 of the CA", "mx1.mg.test", {ta}, true, ta, 1, "", true},
      {"current and next key", "mx1.mg.test", {other, ee}, true, ee, 0, "", true},
      {"mismatch", "mx1.mg.test", {other}, false, std::nullopt, -1, "no matching DANE TLSA records", true},
      // DANE-EE checks no name; the CA rules and DANE-TA still do.
      {"3 1 1 under another name", "mx2.mg.test", {ee}, true, ee, 0, "", false},
      {"2 1 1 under another name", "mx2.mg.test", {ta}, false, std::nullopt, -1, "hostname mismatch", false},
      {"a PKIX record beside a mismatch", "mx1.mg.test", {pkix_ee, other}, false, std::nullopt, -1,
       "no matching DANE TLSA records", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = Handshake(c.host, c.records);
    ASSERT_TRUE(outcome.prepared.ok()) << outcome.prepared.message();
    // Must hold for the mismatch cases too: a failed DANE verdict is reported, not turned into a
    // handshake error.
    ASSERT_TRUE(outcome.handshake.ok()) << outcome.handshake.message();
    EXPECT_EQ(outcome.dane.verified, c.verified);
    EXPECT_EQ(outcome.dane.matched, c.matched);
    EXPECT_EQ(outcome.dane.depth, c.depth);
    EXPECT_EQ(outcome.dane.reason, c.reason);
    EXPECT_EQ(outcome.pkix.valid, c.pkix_valid) << outcome.pkix.reason;
    // The certificate is reported whatever DANE said.
    EXPECT_EQ(outcome.facts.not_after, certs_->not_after);
  }
}

TEST_F(DaneTest, NoUsableRecordEndsBeforeTheHandshake) {
  const std::string digest = SpkiSha256(certs_->cert_file);
  // Each record is unusable for its own reason: usages 0 and 1 are the PKIX ones, and "short" has
  // 5 bytes where a SHA-256 digest has 32. The first two carry the right digest, so only their
  // usage rules them out.
  const Outcome outcome = Handshake("mx1.mg.test", {{0, 1, 1, digest}, {1, 1, 1, digest}, {3, 1, 1, "short"}});
  EXPECT_EQ(outcome.prepared.kind(), Status::Kind::kNotFound);
  EXPECT_EQ(outcome.prepared.message(), "no usable TLSA records");
  // The handshake status repeats the preparer's message, which shows that the preparer's error
  // stopped it.
  EXPECT_EQ(outcome.handshake.message(), "no usable TLSA records");
}

TEST(DaneContextTest, SessionOfAContextWithoutDaneIsRefused) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  // The record itself is well formed, so the kTls error can come only from the context, which
  // never went through EnableDaneOnContext().
  const std::vector<TlsaRecord> records = {{3, 1, 1, std::string(32, '\x01')}};
  Result<std::size_t> prepared = PrepareDane(ssl, "mx1.mg.test", records);
  EXPECT_EQ(prepared.status().kind(), Status::Kind::kTls);
  SSL_free(ssl);
  SSL_CTX_free(context);
}

}  // namespace
}  // namespace mailgauge::domain
