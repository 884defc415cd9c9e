// The DNS answer parser: a resolver's reply, as the bytes it sent, turned
// into the header facts and the typed records the mail-domain checks use.
//
// The parser reads the header, the one question, and the answer section,
// follows a CNAME chain that starts at the question's name inside the
// answer, and keeps the records of the question's type owned by the chain's
// end. The authority and additional sections are only walked (every record
// must still be well formed); an OPT record there supplies the upper bits of
// the RCODE. Names come out lower case without the final dot ("" for the
// root); a byte that cannot stand in a host name ('.', '\', a space, a
// control or non-ASCII byte) is written as "\DDD", so a name never forges
// another.
//
// Whatever the bytes, the parser returns a value or a kProtocol error
// naming what is wrong and where; it never reads outside the input, and its
// work and memory are bounded by the input's size (at most 64 KiB from any
// transport). It does not compare the reply with the query it answers: the
// caller checks id(), name and type, and decides whether to trust the AD bit.
//
// Thread safety: pure functions over values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dns/query.h"
#include "util/status.h"

namespace mailgauge::dns {

// RCODE values the checks tell apart; an answer may carry others.
enum class Rcode : std::uint16_t {
  kNoError = 0,
  kFormErr = 1,
  kServFail = 2,  // also what a validating resolver answers for a bogus zone
  kNxDomain = 3,
  kNotImp = 4,
  kRefused = 5,
};

struct Header {
  std::uint16_t id = 0;
  bool response = false;             // QR
  std::uint8_t opcode = 0;
  bool authoritative = false;        // AA
  bool truncated = false;            // TC: ask again over TCP
  bool recursion_desired = false;    // RD
  bool recursion_available = false;  // RA
  bool authentic_data = false;       // AD: the resolver validated the answer
  bool checking_disabled = false;    // CD
  // The 4-bit header RCODE, extended by an OPT record's upper 8 bits.
  Rcode rcode = Rcode::kNoError;
  std::uint16_t question_count = 0;
  std::uint16_t answer_count = 0;
  std::uint16_t authority_count = 0;
  std::uint16_t additional_count = 0;
};

struct MxRecord {
  std::uint16_t preference = 0;
  std::string exchange;  // lower case, no final dot; "" is the root (null MX)
  bool operator==(const MxRecord&) const = default;
};

struct TlsaRecord {
  std::uint8_t usage = 0;
  std::uint8_t selector = 0;
  std::uint8_t matching_type = 0;
  std::string data;  // the certificate association data, raw bytes
  bool operator==(const TlsaRecord&) const = default;
};

struct Answer {
  Header header;
  bool edns = false;  // the reply carried an OPT record
  // The question, as the reply repeats it; empty name and type 0 when the
  // reply has no question (some error replies).
  std::string name;
  RecordType type{};
  // The names the CNAME chain led through after `name`, in order; the last
  // one owns the records below. Empty when there was no alias.
  std::vector<std::string> aliases;
  // The records of the question's type owned by the chain's end, in the
  // reply's order; only the list of that type is filled.
  std::vector<MxRecord> mx;
  std::vector<TlsaRecord> tlsa;
  std::vector<std::string> txt;  // each record's character-strings joined
  std::vector<std::array<std::uint8_t, 4>> a;
  std::vector<std::array<std::uint8_t, 16>> aaaa;

  // The name that owns the records: the chain's end, or the question.
  const std::string& owner() const { return aliases.empty() ? name : aliases.back(); }
};

// Longest CNAME chain followed inside one answer.
inline constexpr std::size_t kMaxCnameChain = 8;

// Parses a whole reply. Fails (kProtocol) on: a message shorter than its
// header or its counted records, bytes after the last record, a query
// instead of a response, more than one question, a malformed name (a label
// type other than length or pointer, a pointer that does not point to an
// earlier byte, a name over 255 bytes), a record of the question's type
// whose data does not have that type's form (A not 4 bytes, AAAA not 16, MX
// without preference and one whole name, TLSA under 3 bytes, TXT not made
// exactly of character-strings), a CNAME chain that loops or runs longer
// than kMaxCnameChain, or two CNAMEs for one name.
Result<Answer> ParseAnswer(std::string_view message);

// True when `records` is a null MX: exactly one record, whose exchange is
// the root ("0 ." announces that the domain accepts no mail). A root
// exchange beside other records is not a null MX; the caller sees it as an
// exchange "".
bool IsNullMx(const std::vector<MxRecord>& records);

// "NOERROR", "SERVFAIL", "NXDOMAIN", ...; "RCODE<n>" for others.
std::string RcodeName(Rcode rcode);

}  // namespace mailgauge::dns
