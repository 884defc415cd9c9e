/*
 * Builds the bytes of a DNS query with one question. BuildQuery appends the header, the name
 * through PutName, type and class, and with EDNS an OPT record, strictly in wire order to one
 * string. A name that PutName refuses ends the build, and the partly written string is dropped.
 */
#include "dns/query.h"

#include <fmt/format.h>

#include "dns/wire.h"
#include "util/quote.h"

namespace mailgauge::dns {
namespace {

using detail::kClassIn;
using detail::kHeaderBytes;
using detail::kMaxLabelBytes;
using detail::kMaxNameBytes;
using detail::kTypeOpt;

constexpr std::uint8_t kFlagRd = 0x01;    // header byte 2
constexpr std::uint8_t kFlagAd = 0x20;    // header byte 3
constexpr std::uint16_t kEdnsDo = 0x8000;  // in the OPT record's TTL field

// High byte first, the order DNS uses: 0x8000 becomes 80 00.
void Put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

Status Invalid(std::string_view name, std::string_view why) {
  return Status::Error(Status::Kind::kInvalidArgument,
                       fmt::format("invalid DNS name {}: {}", util::Quote(name), why));
}

// Appends `name` in wire form (length-prefixed labels, then the root).
Status PutName(std::string& out, std::string_view name) {
  std::string_view rest = name;
  // Removes one final dot only: "a.." still fails with an empty label, and "." becomes empty and
  // is refused.
  if (rest.ends_with('.')) rest.remove_suffix(1);
  if (rest.empty()) return Invalid(name, "empty");
  std::size_t wire_size = 1;  // the root label
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return Invalid(name, "empty label");
    if (label.size() > kMaxLabelBytes) return Invalid(name, "label longer than 63 bytes");
    for (char c : label) {
      const auto byte = static_cast<unsigned char>(c);
      // Refusing the backslash means that an escaped name from the answer parser, such as
      // "a\046b", cannot be sent back as a query.
      if (byte <= 0x20 || byte >= 0x7f || c == '\\') return Invalid(name, "byte not allowed in a name");
    }
    // Each label costs its bytes plus a length byte: "example.com" makes 1 + 8 + 4 = 13 with the
    // root.
    wire_size += 1 + label.size();
    if (wire_size > kMaxNameBytes) return Invalid(name, "longer than 255 bytes");
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return Status::Ok();
}

}  // namespace

std::string RecordTypeName(RecordType type) {
  switch (type) {
    case RecordType::kA: return "A";
    case RecordType::kCname: return "CNAME";
    case RecordType::kMx: return "MX";
    case RecordType::kTxt: return "TXT";
    case RecordType::kAaaa: return "AAAA";
    case RecordType::kTlsa: return "TLSA";
  }
  return fmt::format("TYPE{}", static_cast<std::uint16_t>(type));
}

Result<std::string> BuildQuery(std::string_view name, RecordType type, const QueryOptions& options) {
  if (options.dnssec_ok && !options.edns) {
    return Status::Error(Status::Kind::kInvalidArgument, "the DO bit needs EDNS");
  }
  std::string out;
  // The name needs 2 bytes beyond its text, as dots turn into length bytes and the first length
  // and the root are extra. Then come 4 for type and class and 11 for the OPT record.
  out.reserve(kHeaderBytes + name.size() + 2 + 4 + 11);
  Put16(out, options.id);
  out.push_back(static_cast<char>(kFlagRd));
  out.push_back(static_cast<char>(kFlagAd));
  Put16(out, 1);                      // QDCOUNT
  Put16(out, 0);                      // ANCOUNT
  Put16(out, 0);                      // NSCOUNT
  // Must agree with the OPT record appended below under the same condition.
  Put16(out, options.edns ? 1 : 0);  // ARCOUNT
  if (Status s = PutName(out, name); !s.ok()) return s;
  Put16(out, static_cast<std::uint16_t>(type));
  Put16(out, kClassIn);
  if (options.edns) {
    out.push_back('\0');  // the root owns the OPT record
    Put16(out, kTypeOpt);
    Put16(out, options.udp_payload_size);  // the class field carries the payload size
    // This and the next value fill the 32-bit TTL field; with DO set its bytes are 00 00 80 00.
    Put16(out, 0);                         // extended RCODE and version 0
    Put16(out, options.dnssec_ok ? kEdnsDo : 0);
    Put16(out, 0);  // no options
  }
  return out;
}

}  // namespace mailgauge::dns
