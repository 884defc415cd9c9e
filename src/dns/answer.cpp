/*
 * Decodes a raw DNS reply in two passes over one buffer. ParseAnswer first walks the header, the
 * question and the counted records with a Parser, keeping answer records raw: owner decoded, data
 * noted as offset and size. When that walk has ended exactly on the last byte, FollowAliases
 * traces the CNAME chain and ReadTyped decodes the records its end owns. The order matters, since
 * the owner to look for is known only once the chain is followed. Both passes share the parser's
 * offset, so the second must Seek before it reads.
 */
#include "dns/answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "dns/wire.h"

namespace mailgauge::dns {
namespace {

using detail::kClassIn;
using detail::kTypeOpt;

// A name of 255 bytes has at most 127 labels; legitimate compression needs
// one pointer per name, rarely a few. This bounds the work a crafted chain of
// pointers can cause.
constexpr int kMaxPointersPerName = 127;

Status Malformed(std::string_view what, std::size_t offset) {
  return Status::Error(Status::Kind::kProtocol, fmt::format("malformed DNS answer: {} at offset {}", what, offset));
}

// A record as found, its data not yet read.
struct RawRecord {
  std::string owner;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  // Counted from the start of the message, because a name in the data may hold a compression
  // pointer to earlier bytes outside the record.
  std::size_t data_offset = 0;
  std::uint16_t data_size = 0;
};

// A cursor over the message. offset_ must not exceed message_.size(): the readers test the
// difference of the two, which is unsigned and would wrap to a huge value.
class Parser {
 public:
  explicit Parser(std::string_view message) : message_(message) {}

  std::size_t offset() const { return offset_; }
  bool AtEnd() const { return offset_ == message_.size(); }

  std::optional<std::uint8_t> Read8() {
    if (message_.size() - offset_ < 1) return std::nullopt;
    return static_cast<std::uint8_t>(message_[offset_++]);
  }
  // Big-endian: bytes 0x01 0x02 give 0x0102. With fewer than two bytes left nothing is consumed,
  // so further Read16 calls in a row fail too; callers use this to test only the last of several
  // reads.
  std::optional<std::uint16_t> Read16() {
    if (message_.size() - offset_ < 2) return std::nullopt;
    const auto value = static_cast<std::uint16_t>(Byte(offset_) << 8 | Byte(offset_ + 1));
    offset_ += 2;
    return value;
  }
  std::optional<std::uint32_t> Read32() {
    const auto high = Read16();
    if (!high) return std::nullopt;
    const auto low = Read16();
    if (!low) return std::nullopt;
    return static_cast<std::uint32_t>(*high) << 16 | *low;
  }

  // Reads the name at the current offset, following compression pointers,
  // and moves past the bytes the name occupies in place.
  Result<std::string> ReadName() {
    std::string out;
    std::size_t at = offset_;
    std::optional<std::size_t> end;  // where the name ends in place, once a pointer is taken
    std::size_t wire_size = 0;
    int pointers = 0;
    while (true) {
      if (at >= message_.size()) return Malformed("name runs past the end", at);
      const std::uint8_t length = Byte(at);
      // Both top bits mark a pointer, whose other 14 bits are an offset into the message: bytes
      // 0xc0 0x0c lead to offset 12, right behind the header.
      if ((length & 0xc0) == 0xc0) {
        if (at + 1 >= message_.size()) return Malformed("name pointer runs past the end", at);
        const std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | Byte(at + 1);
        // Going strictly backwards, pointers alone cannot form a cycle. One through labels still
        // can: a one-byte label at 18 and a pointer at 20 back to 18 add 2 bytes per round, until
        // the size or pointer limit ends it.
        if (target >= at) return Malformed("name pointer does not point backwards", at);
        if (++pointers > kMaxPointersPerName) return Malformed("too many name pointers", at);
        // Only the first pointer sets the end: in place the name stops after its two bytes,
        // wherever reading goes on.
        if (!end) end = at + 2;
        at = target;
        continue;
      }
      if (length & 0xc0) return Malformed("unknown label type", at);
      // Counts the expanded name in wire form, length bytes and root included, not the text in
      // `out`: "mx.example" counts 3 + 8 + 1 = 12.
      wire_size += 1 + length;
      if (wire_size > detail::kMaxNameBytes) return Malformed("name longer than 255 bytes", at);
      if (length == 0) {
        if (!end) end = at + 1;
        break;
      }
      if (message_.size() - at - 1 < length) return Malformed("label runs past the end", at);
      if (!out.empty()) out.push_back('.');
      AppendLabel(out, message_.substr(at + 1, length));
      at += 1 + static_cast<std::size_t>(length);
    }
    // Reached only on success; a failed read leaves the offset at the name's start.
    offset_ = *end;
    return out;
  }

  // Decodes the owner and fixed fields, then steps over the data so that the next call starts at
  // the next record. Testing `size` alone covers the four fields, because a short read makes the
  // later ones fail.
  Result<RawRecord> ReadRecord() {
    RawRecord record;
    const std::size_t start = offset_;
    Result<std::string> owner = ReadName();
    if (!owner.ok()) return owner.status();
    record.owner = std::move(owner).value();
    const auto type = Read16();
    const auto klass = Read16();
    const auto ttl = Read32();
    const auto size = Read16();
    if (!size) return Malformed("record header runs past the end", start);
    record.type = *type;
    record.klass = *klass;
    record.ttl = *ttl;
    record.data_offset = offset_;
    record.data_size = *size;
    // Keeps the data within the message, which the later Seek and Bytes calls rely on, as neither
    // reports a bad range as a Status.
    if (message_.size() - offset_ < *size) return Malformed("record data runs past the end", offset_);
    offset_ += *size;
    return record;
  }

  void Seek(std::size_t offset) { offset_ = offset; }
  std::string_view Bytes(std::size_t offset, std::size_t size) const { return message_.substr(offset, size); }

 private:
  std::uint8_t Byte(std::size_t at) const { return static_cast<std::uint8_t>(message_[at]); }

  // Lower-casing here lets owners and targets be compared with == later. A dot inside a label
  // becomes "\046", so the single label "a.b" reads "a\046b" and differs from the labels "a" and
  // "b".
  static void AppendLabel(std::string& out, std::string_view label) {
    for (char c : label) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 'A' && byte <= 'Z') {
        out.push_back(static_cast<char>(byte - 'A' + 'a'));
      } else if (byte > 0x20 && byte < 0x7f && c != '.' && c != '\\') {
        out.push_back(c);
      } else {
        out += fmt::format("\\{:03d}", byte);
      }
    }
  }

  std::string_view message_;
  std::size_t offset_ = 0;
};

// Reads a name that must fill the rest of a record's data exactly.
Result<std::string> ReadNameToEnd(Parser& parser, const RawRecord& record) {
  const std::size_t end = record.data_offset + record.data_size;
  Result<std::string> name = parser.ReadName();
  // offset() counts bytes used in place, so a compressed name is measured up to its pointer: MX
  // data of 4 bytes leaves 2 after the preference, room for one pointer. This also catches labels
  // that run on into the next record.
  if (name.ok() && parser.offset() != end) return Malformed("name does not fill the record data", parser.offset());
  return name;
}

// Appends one decoded record to the list of its type. The record must come from ReadRecord, which
// has checked its bounds. A type without a decoder here adds nothing and is no error.
Status ReadTyped(Parser& parser, const RawRecord& record, Answer& answer) {
  parser.Seek(record.data_offset);
  const std::string_view data = parser.Bytes(record.data_offset, record.data_size);
  switch (static_cast<RecordType>(record.type)) {
    case RecordType::kA: {
      if (data.size() != 4) return Malformed("A record data is not 4 bytes", record.data_offset);
      auto& address = answer.a.emplace_back();
      std::copy(data.begin(), data.end(), address.begin());
      return Status::Ok();
    }
    case RecordType::kAaaa: {
      if (data.size() != 16) return Malformed("AAAA record data is not 16 bytes", record.data_offset);
      auto& address = answer.aaaa.emplace_back();
      std::copy(data.begin(), data.end(), address.begin());
      return Status::Ok();
    }
    case RecordType::kMx: {
      const auto preference = parser.Read16();
      // Read16 is bounded by the message, not the record, so the size is tested too; the least is
      // 3 bytes, a preference and the root name.
      if (!preference || record.data_size < 3) return Malformed("MX record data too short", record.data_offset);
      Result<std::string> exchange = ReadNameToEnd(parser, record);
      if (!exchange.ok()) return exchange.status();
      answer.mx.push_back({*preference, std::move(exchange).value()});
      return Status::Ok();
    }
    case RecordType::kTlsa: {
      if (data.size() < 3) return Malformed("TLSA record data too short", record.data_offset);
      answer.tlsa.push_back({static_cast<std::uint8_t>(data[0]), static_cast<std::uint8_t>(data[1]),
                             static_cast<std::uint8_t>(data[2]), std::string(data.substr(3))});
      return Status::Ok();
    }
    case RecordType::kTxt: {
      if (data.empty()) return Malformed("TXT record without a character-string", record.data_offset);
      std::string text;
      std::string_view rest = data;
      while (!rest.empty()) {
        const auto length = static_cast<std::uint8_t>(rest[0]);
        if (rest.size() - 1 < length) {
          return Malformed("TXT character-string runs past the record data",
                           record.data_offset + (data.size() - rest.size()));
        }
        // Pieces join without a separator: 02 'a' 'b' 01 'c' gives "abc". A zero length adds no
        // text but still consumes its own byte, so the loop ends.
        text.append(rest.substr(1, length));
        rest.remove_prefix(1 + static_cast<std::size_t>(length));
      }
      answer.txt.push_back(std::move(text));
      return Status::Ok();
    }
    case RecordType::kCname:
      break;
  }
  return Status::Ok();
}

// Follows the CNAME chain from the question's name into answer.aliases.
Status FollowAliases(Parser& parser, const std::vector<RawRecord>& records, Answer& answer) {
  std::string current = answer.name;
  while (true) {
    const RawRecord* alias = nullptr;
    // Rescans the whole list for each link, so the CNAMEs may stand in any order. The scan goes on
    // after a hit to find a second CNAME for the name, an error even when both targets are equal.
    for (const RawRecord& record : records) {
      if (record.type != static_cast<std::uint16_t>(RecordType::kCname) || record.owner != current) continue;
      if (alias) return Malformed("two CNAME records for one name", record.data_offset);
      alias = &record;
    }
    if (!alias) return Status::Ok();
    parser.Seek(alias->data_offset);
    Result<std::string> target = ReadNameToEnd(parser, *alias);
    if (!target.ok()) return target.status();
    // Tested before the length, so a short cycle is reported as a loop: with a to b to a, the
    // second target equals the question's name.
    if (*target == answer.name || std::find(answer.aliases.begin(), answer.aliases.end(), *target) != answer.aliases.end()) {
      return Malformed("CNAME chain loops", alias->data_offset);
    }
    if (answer.aliases.size() == kMaxCnameChain) return Malformed("CNAME chain too long", alias->data_offset);
    answer.aliases.push_back(std::move(target).value());
    current = answer.aliases.back();
  }
}

}  // namespace

Result<Answer> ParseAnswer(std::string_view message) {
  Parser parser(message);
  Answer answer;
  Header& h = answer.header;
  const auto id = parser.Read16();
  const auto flags = parser.Read16();
  const auto qd = parser.Read16();
  const auto an = parser.Read16();
  const auto ns = parser.Read16();
  const auto ar = parser.Read16();
  // A short read makes the later ones fail, so testing `ar` covers all six dereferences.
  if (!ar) return Malformed("message shorter than its header", 0);
  h.id = *id;
  h.response = *flags & 0x8000;
  h.opcode = static_cast<std::uint8_t>(*flags >> 11 & 0x0f);
  h.authoritative = *flags & 0x0400;
  h.truncated = *flags & 0x0200;
  h.recursion_desired = *flags & 0x0100;
  h.recursion_available = *flags & 0x0080;
  h.authentic_data = *flags & 0x0020;
  h.checking_disabled = *flags & 0x0010;
  // Only the low four bits; held in a local until the walk has passed any OPT record.
  std::uint16_t rcode = *flags & 0x000f;
  h.question_count = *qd;
  h.answer_count = *an;
  h.authority_count = *ns;
  h.additional_count = *ar;
  if (!h.response) return Malformed("a query, not a response", 2);
  if (h.question_count > 1) return Malformed("more than one question", 4);

  if (h.question_count == 1) {
    Result<std::string> name = parser.ReadName();
    if (!name.ok()) return name.status();
    const auto type = parser.Read16();
    const auto klass = parser.Read16();
    if (!klass) return Malformed("question runs past the end", parser.offset());
    answer.name = std::move(name).value();
    answer.type = static_cast<RecordType>(*type);
  }

  std::vector<RawRecord> answers;
  for (std::uint16_t i = 0; i < h.answer_count; ++i) {
    Result<RawRecord> record = parser.ReadRecord();
    if (!record.ok()) return record.status();
    answers.push_back(std::move(record).value());
  }
  // The two counts can add up to 131070, more than 16 bits hold, hence the wider index. Indexes
  // below authority_count belong to the authority section.
  for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(h.authority_count) + h.additional_count; ++i) {
    Result<RawRecord> record = parser.ReadRecord();
    if (!record.ok()) return record.status();
    if (record->type != kTypeOpt) continue;
    if (i < h.authority_count) return Malformed("OPT record in the authority section", record->data_offset);
    if (answer.edns) return Malformed("second OPT record", record->data_offset);
    answer.edns = true;
    // The top TTL byte goes above the header's four bits: TTL 0x01000000 with a header RCODE of 0
    // gives 16.
    rcode = static_cast<std::uint16_t>(rcode | (record->ttl >> 24) << 4);
  }
  if (!parser.AtEnd()) return Malformed("bytes after the last record", parser.offset());
  h.rcode = static_cast<Rcode>(rcode);

  // Without a question there is no name or type to select by, so the walked answer records are
  // dropped.
  if (h.question_count == 0) return answer;
  if (Status s = FollowAliases(parser, answers, answer); !s.ok()) return s;
  // Refers into answer.name or answer.aliases; ReadTyped changes neither, so the reference holds
  // through the loop.
  const std::string& owner = answer.owner();
  for (const RawRecord& record : answers) {
    if (record.type != static_cast<std::uint16_t>(answer.type) || record.klass != kClassIn || record.owner != owner) {
      continue;
    }
    if (Status s = ReadTyped(parser, record, answer); !s.ok()) return s;
  }
  return answer;
}

bool IsNullMx(const std::vector<MxRecord>& records) {
  return records.size() == 1 && records[0].exchange.empty();
}

std::string RcodeName(Rcode rcode) {
  switch (rcode) {
    case Rcode::kNoError: return "NOERROR";
    case Rcode::kFormErr: return "FORMERR";
    case Rcode::kServFail: return "SERVFAIL";
    case Rcode::kNxDomain: return "NXDOMAIN";
    case Rcode::kNotImp: return "NOTIMP";
    case Rcode::kRefused: return "REFUSED";
  }
  return fmt::format("RCODE{}", static_cast<std::uint16_t>(rcode));
}

}  // namespace mailgauge::dns
