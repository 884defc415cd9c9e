// DNS queries for the mail-domain checks, built as wire bytes (RFC 1035)
// ready to hand to a resolver (c-ares's ares_send, or a plain UDP socket).
//
// Every query asks for recursion (RD) and sets the AD bit, which asks a
// validating resolver to say whether it validated the answer (RFC 6840
// 5.7); with EDNS0 and DO the resolver also returns the DNSSEC records.
// The answer's AD bit means something only when it comes from a resolver
// the caller trusts; this module does not judge that.
//
// Thread safety: pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::dns {

// The record types the checks ask for (and CNAME, which answers may hold).
enum class RecordType : std::uint16_t {
  kA = 1,
  kCname = 5,
  kMx = 15,
  kTxt = 16,
  kAaaa = 28,
  kTlsa = 52,
};

// "MX", "TLSA", ...; "TYPE<n>" for a number without a name here.
std::string RecordTypeName(RecordType type);

// The largest answer a resolver may send over UDP that is commonly agreed to
// pass without fragmentation.
inline constexpr std::uint16_t kDefaultUdpPayloadSize = 1232;

struct QueryOptions {
  std::uint16_t id = 0;
  // Adds an OPT record announcing `udp_payload_size`.
  bool edns = true;
  std::uint16_t udp_payload_size = kDefaultUdpPayloadSize;
  // The DO bit of the OPT record: also return RRSIGs. Needs `edns`.
  bool dnssec_ok = false;
};

// The query for `name` ("mx.example.com", a final dot allowed) and `type`,
// class IN. Fails with kInvalidArgument, and builds nothing, for an empty
// name, an empty label, a label over 63 bytes, a name over 255 bytes on the
// wire, a byte that is not printable ASCII or is a space or backslash
// (internationalized names are asked for in their ASCII form), or DO
// without EDNS.
Result<std::string> BuildQuery(std::string_view name, RecordType type, const QueryOptions& options = {});

}  // namespace mailgauge::dns
