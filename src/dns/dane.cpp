/*
 * Judges TLSA records and compares them with a certificate chain, using OpenSSL to parse and hash.
 * ClassifyTlsa is the gate: TlsaMatches, ClassifyTlsaSet and RolloverReady each ask it before they
 * count a record. A comparison then runs from TlsaMatches, which picks the certificates by usage,
 * through MatchesOne to Selected and Digest. Those two helpers report failure as an empty string,
 * so their callers must not let an empty value match.
 */
#include "dns/dane.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace mailgauge::dns {
namespace {

// ClassifyTlsa tests usage as a range from kUsageDaneTa to kUsageDaneEe, so these two must stay
// the adjacent ends of it.
constexpr std::uint8_t kUsageDaneTa = 2;
constexpr std::uint8_t kUsageDaneEe = 3;
constexpr std::uint8_t kSelectorCert = 0;
constexpr std::uint8_t kSelectorSpki = 1;
constexpr std::uint8_t kMatchFull = 0;
constexpr std::uint8_t kMatchSha256 = 1;
constexpr std::uint8_t kMatchSha512 = 2;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The bytes the selector picks from one DER certificate; empty when it does
// not parse.
std::string Selected(std::uint8_t selector, const std::string& der) {
  if (selector == kSelectorCert) return der;
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!cert) return {};
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer, which must go back through OPENSSL_free once
  // copied. The key object still belongs to `cert` and is not freed here.
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
  if (size <= 0) return {};
  std::string spki(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return spki;
}

std::string Digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Expects a record that ClassifyTlsa found usable: its data is then never empty, so a failed
// Digest, which is empty, cannot equal it.
bool MatchesOne(const TlsaRecord& record, const std::string& der) {
  const std::string selected = Selected(record.selector, der);
  if (selected.empty()) return false;
  switch (record.matching_type) {
    case kMatchFull: return selected == record.data;
    case kMatchSha256: return Digest(EVP_sha256(), selected) == record.data;
    case kMatchSha512: return Digest(EVP_sha512(), selected) == record.data;
  }
  return false;
}

}  // namespace

// The first failing test names the reason, in the order usage, selector, matching type, length:
// usage 1 with selector 9 gives kPkixUsage.
TlsaUsability ClassifyTlsa(const TlsaRecord& record) {
  if (record.usage < kUsageDaneTa) return TlsaUsability::kPkixUsage;
  if (record.usage > kUsageDaneEe) return TlsaUsability::kUnknownUsage;
  if (record.selector != kSelectorCert && record.selector != kSelectorSpki) return TlsaUsability::kUnknownSelector;
  switch (record.matching_type) {
    case kMatchFull:
      return record.data.empty() ? TlsaUsability::kBadData : TlsaUsability::kUsable;
    // Lengths are of raw digest bytes, not hex text.
    case kMatchSha256:
      return record.data.size() == 32 ? TlsaUsability::kUsable : TlsaUsability::kBadData;
    case kMatchSha512:
      return record.data.size() == 64 ? TlsaUsability::kUsable : TlsaUsability::kBadData;
  }
  return TlsaUsability::kUnknownMatchingType;
}

std::string_view TlsaUsabilityText(TlsaUsability usability) {
  switch (usability) {
    case TlsaUsability::kUsable: return "usable";
    case TlsaUsability::kPkixUsage: return "PKIX usage, not used for SMTP";
    case TlsaUsability::kUnknownUsage: return "unknown usage";
    case TlsaUsability::kUnknownSelector: return "unknown selector";
    case TlsaUsability::kUnknownMatchingType: return "unknown matching type";
    case TlsaUsability::kBadData: return "data of the wrong length";
  }
  return "unknown";
}

TlsaSetVerdict ClassifyTlsaSet(std::span<const TlsaRecord> records) {
  if (records.empty()) return TlsaSetVerdict::kNoRecords;
  for (const TlsaRecord& record : records) {
    if (ClassifyTlsa(record) == TlsaUsability::kUsable) return TlsaSetVerdict::kUsable;
  }
  return TlsaSetVerdict::kNoUsableRecords;
}

bool TlsaMatches(const TlsaRecord& record, std::span<const std::string> chain) {
  if (ClassifyTlsa(record) != TlsaUsability::kUsable || chain.empty()) return false;
  if (record.usage == kUsageDaneEe) return MatchesOne(record, chain[0]);
  // Starts behind the server's own certificate, so a DANE-TA record cannot match a chain of one.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (MatchesOne(record, chain[i])) return true;
  }
  return false;
}

bool RolloverReady(std::span<const TlsaRecord> records, std::span<const std::string> chain) {
  bool matches_now = false;
  bool survives_new_key = false;
  for (const TlsaRecord& record : records) {
    // Must come before the match test: an unusable record never matches, so it would land in the
    // else branch and pass for a key published ahead.
    if (ClassifyTlsa(record) != TlsaUsability::kUsable) continue;
    if (TlsaMatches(record, chain)) {
      matches_now = true;
      if (record.usage == kUsageDaneTa) survives_new_key = true;
    } else {
      survives_new_key = true;
    }
  }
  // Both flags are needed, in whatever order the records come. The current "3 1 1" sets the first
  // and a "3 1 1" for the next key the second, giving true; either alone gives false.
  return matches_now && survives_new_key;
}

}  // namespace mailgauge::dns
