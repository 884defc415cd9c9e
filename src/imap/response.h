// IMAP server responses (RFC 3501 section 7, with LITERAL+ and literal8):
// the parser that turns one response, as ResponseReader (reader.h) hands it
// out, into a Response, and the capability set.
//
// The parser knows what a round-trip session reads: status responses (OK,
// NO, BAD, BYE, PREAUTH; tagged or not) with their response code, the
// continuation request, CAPABILITY, the EXISTS / EXPUNGE / RECENT counts,
// and FETCH with its UID, FLAGS and BODY[...] items in any order among
// others. Any other untagged response is accepted with its keyword and its
// remaining text, so an unsolicited or unknown response never breaks a
// session. Keywords are matched without regard to case.
//
// Pure functions and plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace mailgauge::imap {

// Capability names, kept in upper case; Has() ignores case.
class Capabilities {
 public:
  void Add(std::string_view name);
  bool Has(std::string_view name) const;
  bool empty() const { return names_.empty(); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

enum class ResponseKind { kTagged, kUntagged, kContinuation };

// The condition of a status response; kNone for data and continuations.
enum class Condition { kNone, kOk, kNo, kBad, kBye, kPreauth };

// "[UIDVALIDITY 3857529045]" and the like.
struct ResponseCode {
  std::string name;      // upper case: "UIDVALIDITY"; empty when there is no code
  std::string argument;  // the text after the name up to "]", as sent
  // The argument when it is a number below 2^63 (UIDVALIDITY, UIDNEXT,
  // UNSEEN, HIGHESTMODSEQ).
  std::optional<std::uint64_t> number;
  Capabilities capabilities;  // the names of a CAPABILITY code
};

// One BODY[section] or BINARY[section] item of a FETCH response.
struct BodySection {
  std::string spec;                  // upper case, without the field list: "HEADER.FIELDS", "1.MIME", ""
  std::vector<std::string> fields;   // the field names of HEADER.FIELDS(.NOT), unquoted, as sent
  std::optional<std::uint32_t> origin;  // the "<n>" after "]" of a partial fetch
  std::optional<std::string> value;  // the octets; nullopt for NIL
};

struct FetchData {
  std::optional<std::uint32_t> uid;
  std::vector<std::string> flags;  // as sent: "\Seen", "$Junk"
  std::vector<BodySection> sections;

  // The HEADER.FIELDS section that names `field` (any case), or null.
  const BodySection* HeaderFields(std::string_view field) const;
};

struct Response {
  ResponseKind kind = ResponseKind::kUntagged;
  std::string tag;  // kTagged only
  // Upper case. Status responses: "OK", "NO", "BAD", "BYE", "PREAUTH".
  // Untagged data: "CAPABILITY", "EXISTS", "EXPUNGE", "RECENT", "FETCH",
  // or any other keyword ("FLAGS", "LIST", "SEARCH"...). Empty for "+".
  std::string name;
  Condition condition = Condition::kNone;
  ResponseCode code;                    // status responses only
  std::optional<std::uint32_t> number;  // the count or sequence number of "* n EXISTS", "* n FETCH"
  Capabilities capabilities;            // "* CAPABILITY ..."
  FetchData fetch;                      // "* n FETCH (...)"
  // Status responses: the human-readable text after the code. "+": what
  // follows the "+". Other data: everything after the keyword, as sent.
  std::string text;
};

// Parses one response as ResponseReader gives it (no final CR LF). A
// malformed response is an error of kind kProtocol whose text quotes the
// offending part; nothing from the server reaches it unquoted.
Result<Response> ParseResponse(std::string_view raw);

}  // namespace mailgauge::imap
