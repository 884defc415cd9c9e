// DANE for SMTP without I/O: which TLSA records a sending server can use,
// whether a record matches the certificates a server presented, and whether
// the published records survive the server's next key change.
//
// A sending server uses only DANE-TA (2) and DANE-EE (3) records; PKIX-TA
// (0) and PKIX-EE (1) would need a public CA set that SMTP does not agree
// on, so such records are published but unusable, as are selectors and
// matching types this side does not know and digests of the wrong length.
// Records are judged one by one: whether a record is usable never depends on
// the others.
//
// Certificates are given as DER, the server's own first, then the others it
// sent, in the order it sent them. Thread safety: pure functions; safe from
// any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "dns/answer.h"

namespace mailgauge::dns {

enum class TlsaUsability {
  kUsable,
  kPkixUsage,            // usage 0 or 1
  kUnknownUsage,         // above 3
  kUnknownSelector,      // neither 0 (certificate) nor 1 (public key)
  kUnknownMatchingType,  // neither 0 (full), 1 (SHA-256) nor 2 (SHA-512)
  kBadData,              // empty, or a digest of the wrong length
};

TlsaUsability ClassifyTlsa(const TlsaRecord& record);
// "usable", "PKIX usage not used for SMTP", ... for a transcript.
std::string_view TlsaUsabilityText(TlsaUsability usability);

enum class TlsaSetVerdict {
  kNoRecords,
  kNoUsableRecords,  // records, none of which a sending server can use
  kUsable,           // at least one usable record
};

TlsaSetVerdict ClassifyTlsaSet(std::span<const TlsaRecord> records);

// Whether the usable `record` matches `chain`: DANE-EE against the server's
// own certificate, DANE-TA against each certificate after it; the selector
// picks the whole certificate or its public key, the matching type compares
// it in full or by digest. False for an unusable record, an empty chain or a
// certificate that does not parse.
bool TlsaMatches(const TlsaRecord& record, std::span<const std::string> chain);

// Whether the server can change its key without breaking DANE for senders:
// some usable record matches `chain` now, and after a change to a new key
// some record would still match. That holds when
//   - a usable record matches now with usage 2 (DANE-TA, usually "2 1 1"):
//     it names the issuer, which a new key for the same issuer keeps; or
//   - some usable record does not match now: the next key published ahead
//     of the change (RFC 7671's "current + next").
// Two records that both match only the current certificate ("3 1 1" and
// "3 0 1" of one key) are not ready: a new key breaks both. Nothing matching
// now is never ready; that is already a mismatch.
bool RolloverReady(std::span<const TlsaRecord> records, std::span<const std::string> chain);

}  // namespace mailgauge::dns
