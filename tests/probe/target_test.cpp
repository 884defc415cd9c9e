/*
 * Pins the byte form in which addresses are held and the hash taken over those bytes. The hash
 * covers exactly size bytes, so one IPv4 address hashes differently as a 16-byte literal and as a
 * 4-byte FromV4 value. The first test covers literals, the second the hash itself and the 4-byte
 * form.
 */
#include "probe/target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailgauge::probe {
namespace {

using namespace std::string_literals;

TEST(AddressTest, LiteralsFamilyAndHash) {
  struct Case {
    std::string host;
    bool ipv4;
    std::vector<std::uint8_t> hashed;
  };
  const std::vector<Case> cases = {
      // An IPv4 literal is hashed in its 16-byte IPv4-mapped form.
      {"192.0.2.1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 192, 0, 2, 1}},
      {"::1", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::ffff:10.1.2.3", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3}},
      {"2001:db8::5", false, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto literal = ParseIpLiteral(c.host);
    ASSERT_TRUE(literal.has_value());
    // Mapped addresses count as IPv4 although their size is 16, so size alone does not tell the
    // family.
    EXPECT_EQ(literal->IsIPv4(), c.ipv4);
    ASSERT_EQ(literal->size, c.hashed.size());
    EXPECT_EQ(Fnv1a32(literal->bytes.data(), literal->size), Fnv1a32(c.hashed.data(), c.hashed.size()));
  }
  EXPECT_FALSE(ParseIpLiteral("localhost").has_value());
  EXPECT_FALSE(ParseIpLiteral("1.2.3").has_value());
  EXPECT_FALSE(ParseIpLiteral("").has_value());
  EXPECT_FALSE(ParseIpLiteral("127.0.0.1\0.example"s).has_value());
  EXPECT_FALSE(ParseIpLiteral("::1\0"s).has_value());

  // The zone is kept for connecting but not hashed.
  const auto zoned = ParseIpLiteral("fe80::1%1");
  ASSERT_TRUE(zoned.has_value());
  EXPECT_EQ(zoned->scope_id, 1u);
  EXPECT_EQ(zoned->ToAddress().to_v6().scope_id(), 1u);
  // A mapped literal connects over IPv4.
  EXPECT_EQ(ParseIpLiteral("192.0.2.1")->ToAddress().to_string(), "192.0.2.1");
}

TEST(AddressTest, Fnv1aKnownValues) {
  const std::uint8_t a[] = {'a'};
  // With no bytes the hash is its starting value, and the null pointer is not read.
  EXPECT_EQ(Fnv1a32(nullptr, 0), 2166136261u);
  EXPECT_EQ(Fnv1a32(a, 1), 0xe40c292cu);
  const std::uint8_t v4[] = {127, 0, 0, 1};
  // Computed by hand: xor then multiply, byte by byte.
  std::uint32_t h = 2166136261u;
  // Unsigned arithmetic wraps modulo 2^32, as the hash requires; the first step multiplies
  // 2166136261 ^ 127 = 2166136250.
  for (std::uint8_t b : v4) h = (h ^ b) * 16777619u;
  EXPECT_EQ(Fnv1a32(v4, 4), h);
  const auto four = ResolvedAddress::FromV4(boost::asio::ip::make_address_v4("127.0.0.1"));
  EXPECT_EQ(four.size, 4u);
  EXPECT_TRUE(four.IsIPv4());
  EXPECT_EQ(Fnv1a32(four.bytes.data(), four.size), h);
}

}  // namespace
}  // namespace mailgauge::probe
