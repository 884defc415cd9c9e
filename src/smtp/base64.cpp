/*
 * Converts between bytes and Base64 text by way of 24-bit groups: three bytes on one side, four
 * 6-bit digits on the other. The decoder gathers four characters with their input offsets before
 * it judges padding, so an error found late still names the right byte.
 */
#include "smtp/base64.h"

#include <array>
#include <cstdint>

namespace mailgauge::smtp {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character outside the alphabet. Base64Decode marks "=" with -2, so the two
// cases stay apart in a quad.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status IllegalAt(std::size_t offset) {
  return Status::Error(Status::Kind::kInvalidArgument, "illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts through unsigned char stop a byte of 0x80 or more from being sign-extended, which
    // would push the table index out of range. "Man" becomes 0x4D616E, the digits 19, 22, 5, 46,
    // and so "TWFu".
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t left = bytes.size() - i;
  // One leftover byte needs two digits and two need three, with zero bits filling the last: "M"
  // gives "TQ==", "Ma" gives "TWE=".
  if (left > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  std::array<int, 4> quad{};
  std::array<std::size_t, 4> where{};
  int filled = 0;
  bool ended = false;  // padding seen: nothing may follow
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return IllegalAt(i);
    quad[filled] = c == '=' ? -2 : DecodeChar(c);
    where[filled] = i;
    // A foreign character fails at once, while "=" waits until the quad is full, since its place
    // there decides whether it is allowed.
    if (quad[filled] == -1) return IllegalAt(i);
    if (++filled < 4) continue;
    filled = 0;
    // Padding may only take the last one or two places of the final quad.
    if (quad[0] < 0) return IllegalAt(where[0]);
    if (quad[1] < 0) return IllegalAt(where[1]);
    // After "=" in third place the fourth must be "=" too: "TQ=x" fails at byte 3.
    if (quad[2] == -2 && quad[3] != -2) return IllegalAt(where[3]);
    const std::uint32_t v = static_cast<std::uint32_t>(quad[0]) << 18 |
                            static_cast<std::uint32_t>(quad[1]) << 12 |
                            static_cast<std::uint32_t>(quad[2] < 0 ? 0 : quad[2]) << 6 |
                            static_cast<std::uint32_t>(quad[3] < 0 ? 0 : quad[3]);
    out += static_cast<char>(v >> 16);
    if (quad[2] >= 0) out += static_cast<char>((v >> 8) & 255);
    if (quad[3] >= 0) out += static_cast<char>(v & 255);
    // Line breaks may still follow the padding, as they are skipped before this flag is tested.
    ended = quad[3] == -2;
  }
  // Input that stops inside a quad is reported at its length, one past the last byte: "TWF" fails
  // at byte 3.
  if (filled != 0) return IllegalAt(text.size());
  return out;
}

}  // namespace mailgauge::smtp
