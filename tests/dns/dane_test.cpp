/*
 * Checks how TLSA records are judged for SMTP, first by their fields alone and then against a real
 * certificate chain. ClassifyTlsa and ClassifyTlsaSet need no certificates. For TlsaMatches and
 * RolloverReady the fixture makes CA-signed leaves on disk, and small OpenSSL helpers turn them
 * into the raw bytes a TLSA record carries: whole certificate or public key, plain or hashed.
 * Chains are lists of DER certificates, leaf first.
 */
#include "dns/dane.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/certs.h"
#include "fixtures/temp_dir.h"

namespace mailgauge::dns {
namespace {

// Takes int so that the tables can use plain numbers; the casts are needed because braces refuse a
// narrowing conversion.
TlsaRecord Tlsa(int usage, int selector, int matching, std::string data) {
  return {static_cast<std::uint8_t>(usage), static_cast<std::uint8_t>(selector), static_cast<std::uint8_t>(matching),
          std::move(data)};
}

TEST(DaneTest, ClassifiesRecordsForSmtp) {
  // Only the length matters here: matching type 1 needs 32 bytes, type 2 needs 64, and type 0,
  // which carries the data itself, must not be empty.
  const std::string sha256(32, 'x'), sha512(64, 'x');
  struct Case {
    TlsaRecord record;
    TlsaUsability usability;
  };
  for (const Case& c : std::vector<Case>{
           {Tlsa(3, 1, 1, sha256), TlsaUsability::kUsable},
           {Tlsa(2, 0, 2, sha512), TlsaUsability::kUsable},
           {Tlsa(3, 0, 0, "der"), TlsaUsability::kUsable},
           {Tlsa(0, 0, 1, sha256), TlsaUsability::kPkixUsage},
           {Tlsa(1, 1, 1, sha256), TlsaUsability::kPkixUsage},
           {Tlsa(4, 1, 1, sha256), TlsaUsability::kUnknownUsage},
           {Tlsa(3, 2, 1, sha256), TlsaUsability::kUnknownSelector},
           {Tlsa(3, 1, 3, sha256), TlsaUsability::kUnknownMatchingType},
           {Tlsa(3, 1, 1, sha512), TlsaUsability::kBadData},
           {Tlsa(3, 1, 2, sha256), TlsaUsability::kBadData},
           {Tlsa(3, 1, 0, ""), TlsaUsability::kBadData},
       }) {
    // Converted to int because a std::uint8_t would be printed as a character.
    SCOPED_TRACE(::testing::Message() << int{c.record.usage} << " " << int{c.record.selector} << " "
                                      << int{c.record.matching_type} << " (" << c.record.data.size() << " bytes)");
    EXPECT_EQ(ClassifyTlsa(c.record), c.usability) << TlsaUsabilityText(ClassifyTlsa(c.record));
  }
  EXPECT_EQ(ClassifyTlsaSet({}), TlsaSetVerdict::kNoRecords);
  const std::vector<TlsaRecord> pkix_only = {Tlsa(0, 0, 1, sha256), Tlsa(1, 1, 1, sha256)};
  EXPECT_EQ(ClassifyTlsaSet(pkix_only), TlsaSetVerdict::kNoUsableRecords);
  // One usable record is enough for the set, even behind an unusable one.
  const std::vector<TlsaRecord> mixed = {Tlsa(1, 1, 1, sha256), Tlsa(3, 1, 1, sha256)};
  EXPECT_EQ(ClassifyTlsaSet(mixed), TlsaSetVerdict::kUsable);
}

// Gives an empty string when the file cannot be opened or no PEM certificate can be read from it;
// SetUp turns that into a failure.
std::string ReadDer(const std::string& pem_file) {
  FILE* file = std::fopen(pem_file.c_str(), "r");
  if (!file) return {};
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (!cert) return {};
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer, which must go back through OPENSSL_free. A
  // negative size means the encoding failed and becomes an empty string.
  const int size = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size > 0 ? size : 0));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// The public key together with its algorithm, in DER, which is what selector 1 covers. The input
// has to be a certificate as ReadDer returns it.
std::string Spki(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local one.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
  unsigned char* out = nullptr;
  // The key object still belongs to cert, so it is not freed on its own.
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  std::string spki(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  X509_free(cert);
  return spki;
}

// Returns raw digest bytes, not hex, because that is the form of TlsaRecord::data.
std::string Digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, md, nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// A leaf signed by a test CA, and another leaf (the "next key").
class DaneChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto current = mailgauge::testing::MakeCaSigned(dir_.path(), "current");
    auto next = mailgauge::testing::MakeCaSigned(dir_.path(), "next");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can count on
    // having their certificates.
    ASSERT_TRUE(current.ok() && next.ok());
    leaf_ = ReadDer(current->cert_file);
    ca_ = ReadDer(current->ca_file);
    next_leaf_ = ReadDer(next->cert_file);
    ASSERT_FALSE(leaf_.empty() || ca_.empty() || next_leaf_.empty());
    chain_ = {leaf_, ca_};
  }

  mailgauge::testing::TempDir dir_;
  std::string leaf_, ca_, next_leaf_;
  std::vector<std::string> chain_;
};

TEST_F(DaneChainTest, MatchesBySelectorAndMatchingType) {
  struct Case {
    const char* name;
    TlsaRecord record;
    bool matches;
  };
  // Usage 3 is compared with the leaf and usage 2 with the issuer, so a correct digest under the
  // wrong usage must not match. In the last row the digest covers the whole certificate while
  // selector 1 asks for the key.
  for (const Case& c : std::vector<Case>{
           {"3 1 1 leaf key", Tlsa(3, 1, 1, Digest(EVP_sha256(), Spki(leaf_))), true},
           {"3 0 1 leaf", Tlsa(3, 0, 1, Digest(EVP_sha256(), leaf_)), true},
           {"3 1 2 leaf key", Tlsa(3, 1, 2, Digest(EVP_sha512(), Spki(leaf_))), true},
           {"3 0 0 leaf", Tlsa(3, 0, 0, leaf_), true},
           {"3 1 0 leaf key", Tlsa(3, 1, 0, Spki(leaf_)), true},
           {"2 1 1 CA key", Tlsa(2, 1, 1, Digest(EVP_sha256(), Spki(ca_))), true},
           {"2 0 1 CA", Tlsa(2, 0, 1, Digest(EVP_sha256(), ca_)), true},
           {"3 1 1 other key", Tlsa(3, 1, 1, Digest(EVP_sha256(), Spki(next_leaf_))), false},
           {"3 1 1 of the CA names no leaf", Tlsa(3, 1, 1, Digest(EVP_sha256(), Spki(ca_))), false},
           {"2 1 1 of the leaf names no issuer", Tlsa(2, 1, 1, Digest(EVP_sha256(), Spki(leaf_))), false},
           {"1 1 1 leaf key: not for SMTP", Tlsa(1, 1, 1, Digest(EVP_sha256(), Spki(leaf_))), false},
           {"3 1 1 SHA-256 of the whole certificate", Tlsa(3, 1, 1, Digest(EVP_sha256(), leaf_)), false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TlsaMatches(c.record, chain_), c.matches);
  }
  // This record matches the full chain, so the two failures below come from the chain alone: one
  // is empty, the other holds an entry that does not parse.
  const TlsaRecord leaf_key = Tlsa(3, 1, 1, Digest(EVP_sha256(), Spki(leaf_)));
  EXPECT_FALSE(TlsaMatches(leaf_key, {}));
  const std::vector<std::string> garbage = {"not a certificate"};
  EXPECT_FALSE(TlsaMatches(leaf_key, garbage));
}

TEST_F(DaneChainTest, RolloverReadiness) {
  const TlsaRecord current = Tlsa(3, 1, 1, Digest(EVP_sha256(), Spki(leaf_)));
  const TlsaRecord current_cert = Tlsa(3, 0, 1, Digest(EVP_sha256(), leaf_));
  const TlsaRecord next = Tlsa(3, 1, 1, Digest(EVP_sha256(), Spki(next_leaf_)));
  const TlsaRecord issuer = Tlsa(2, 1, 1, Digest(EVP_sha256(), Spki(ca_)));
  // Carries the same digest as next; only the usage differs, and usage 1 is not usable for SMTP.
  const TlsaRecord pkix_next = Tlsa(1, 1, 1, Digest(EVP_sha256(), Spki(next_leaf_)));
  struct Case {
    const char* name;
    std::vector<TlsaRecord> records;
    bool ready;
  };
  // Ready means that the set matches the present chain and can still match once the leaf's key is
  // replaced. That takes a usable record for another key beside the current one, or an issuer
  // record, which holds for other leaves signed by that CA too. Two records of the current
  // certificate would both stop matching together.
  for (const Case& c : std::vector<Case>{
           {"current key only", {current}, false},
           {"current and next key", {current, next}, true},
           {"issuer key", {issuer}, true},
           {"issuer key beside the current key", {current, issuer}, true},
           {"two records of the current certificate", {current, current_cert}, false},
           {"next key only: a mismatch now", {next}, false},
           {"an unusable record does not count as the next key", {current, pkix_next}, false},
           {"no records", {}, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RolloverReady(c.records, chain_), c.ready);
  }
}

}  // namespace
}  // namespace mailgauge::dns
