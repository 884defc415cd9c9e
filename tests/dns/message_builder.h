// Builds DNS replies byte by byte for the parser's tests: a header, then
// names, records and raw bytes in order, with Here() giving the offset a
// later compression pointer can name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mailgauge::dns::testing {

class MessageBuilder {
 public:
  // A response header; `flags3` is header byte 3 (0x20: AD, low bits RCODE).
  MessageBuilder(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0,
                 std::uint8_t flags3 = 0x80, std::uint8_t flags2 = 0x81, std::uint16_t id = 0x1234) {
    U16(id);
    Byte(flags2);
    Byte(flags3);
    U16(qd);
    U16(an);
    U16(ns);
    U16(ar);
  }

  std::size_t Here() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }

  MessageBuilder& Byte(std::uint8_t b) {
    bytes_.push_back(static_cast<char>(b));
    return *this;
  }
  MessageBuilder& U16(std::uint16_t v) { return Byte(static_cast<std::uint8_t>(v >> 8)).Byte(static_cast<std::uint8_t>(v)); }
  MessageBuilder& U32(std::uint32_t v) { return U16(static_cast<std::uint16_t>(v >> 16)).U16(static_cast<std::uint16_t>(v)); }
  MessageBuilder& Raw(std::string_view raw) {
    bytes_.append(raw);
    return *this;
  }
  // "mx.Example.com" as labels and the root; "" is the root alone.
  MessageBuilder& Name(std::string_view name) {
    while (!name.empty()) {
      const std::size_t dot = name.find('.');
      const std::string_view label = name.substr(0, dot);
      Byte(static_cast<std::uint8_t>(label.size())).Raw(label);
      name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    return Byte(0);
  }
  // "mail" followed by a pointer to `offset`.
  MessageBuilder& NameThen(std::string_view label, std::size_t offset) {
    Byte(static_cast<std::uint8_t>(label.size())).Raw(label);
    return Pointer(offset);
  }
  MessageBuilder& Pointer(std::size_t offset) { return U16(static_cast<std::uint16_t>(0xc000 | offset)); }
  MessageBuilder& Question(std::string_view name, std::uint16_t type) { return Name(name).U16(type).U16(1); }
  // A record's fixed part after its owner name, for `rdata` that follows.
  MessageBuilder& RecordHead(std::uint16_t type, std::size_t rdata_size, std::uint16_t klass = 1, std::uint32_t ttl = 300) {
    return U16(type).U16(klass).U32(ttl).U16(static_cast<std::uint16_t>(rdata_size));
  }
  MessageBuilder& Record(std::string_view owner, std::uint16_t type, std::string_view rdata) {
    return Name(owner).RecordHead(type, rdata.size()).Raw(rdata);
  }

 private:
  std::string bytes_;
};

// A name in wire form, for record data.
inline std::string WireName(std::string_view name) {
  MessageBuilder b(0, 0);
  b.Name(name);
  return b.bytes().substr(12);
}

}  // namespace mailgauge::dns::testing
