/*
 * Runs hand-built DNS replies through ParseAnswer and checks the Answer or the error that comes
 * out. MessageBuilder writes bytes in call order, so the counts given to its constructor must
 * match the records that follow, unless the mismatch is the point of a case. The first tests cover
 * decoded records, CNAME chains, response codes and name escaping; the last is a table of broken
 * messages that must fail with a protocol error. Pointer offsets count from the start of the
 * message, whose header takes 12 bytes.
 */
#include "dns/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/message_builder.h"

namespace mailgauge::dns {
namespace {

using testing::MessageBuilder;
using testing::WireName;

// Wire numbers of the record types, written out so that the input bytes do not depend on the
// RecordType values under test.
constexpr std::uint16_t kA = 1, kCname = 5, kMx = 15, kTxt = 16, kAaaa = 28, kTlsa = 52, kOpt = 41;

// MX record data: the preference, high byte first, then the name. Mx(0, "") gives three zero
// bytes, two for the preference and one for the root name.
std::string Mx(std::uint16_t preference, std::string_view exchange) {
  return std::string{static_cast<char>(preference >> 8), static_cast<char>(preference)} + WireName(exchange);
}

TEST(AnswerTest, ReadsMxWithCompressedNamesAndHeaderFlags) {
  // Question "Example.COM"; each exchange is one label and a pointer back to it.
  const std::size_t question = 12;
  MessageBuilder m(1, 2, 0, 0, /*flags3=*/0xa0);  // RA, AD
  m.Question("Example.COM", kMx);
  // The data is 2 bytes of preference plus 6 of name: a length byte, three letters and a two-byte
  // pointer. With a wrong sum the parser would look for the next record in the wrong place.
  m.Pointer(question).RecordHead(kMx, 2 + 6).U16(20).NameThen("MX2", question);
  m.Pointer(question).RecordHead(kMx, 2 + 6).U16(10).NameThen("mx1", question);
  Result<Answer> answer = ParseAnswer(m.bytes());
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->header.id, 0x1234);
  EXPECT_TRUE(answer->header.response);
  EXPECT_TRUE(answer->header.recursion_desired);
  EXPECT_TRUE(answer->header.recursion_available);
  EXPECT_TRUE(answer->header.authentic_data);
  EXPECT_FALSE(answer->header.truncated);
  EXPECT_EQ(answer->header.rcode, Rcode::kNoError);
  EXPECT_EQ(answer->name, "example.com");
  EXPECT_EQ(answer->type, RecordType::kMx);
  // Names come out in lower case, and records stay in message order, 20 before 10, not sorted by
  // preference.
  EXPECT_EQ(answer->mx, (std::vector<MxRecord>{{20, "mx2.example.com"}, {10, "mx1.example.com"}}));
  EXPECT_FALSE(IsNullMx(answer->mx));
}

TEST(AnswerTest, RecognizesNullMx) {
  MessageBuilder m(1, 1);
  m.Question("example.com", kMx).Record("example.com", kMx, Mx(0, ""));
  Result<Answer> answer = ParseAnswer(m.bytes());
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->mx, (std::vector<MxRecord>{{0, ""}}));
  EXPECT_TRUE(IsNullMx(answer->mx));
  // A root exchange beside a real one is a broken set, not a null MX.
  EXPECT_FALSE(IsNullMx({{0, ""}, {10, "mx.example.com"}}));
  EXPECT_FALSE(IsNullMx({}));
}

TEST(AnswerTest, ReadsTlsaTxtAndAddresses) {
  const std::string digest(32, '\xab');
  MessageBuilder tlsa(1, 2);
  // Lengths are passed with the literals because the data may hold zero bytes, which would end a C
  // string early.
  tlsa.Question("_25._tcp.mx.example.com", kTlsa)
      .Record("_25._tcp.mx.example.com", kTlsa, std::string("\x03\x01\x01", 3) + digest)
      .Record("_25._tcp.mx.example.com", kTlsa, std::string("\x02\x00\x00", 3));  // empty data still parses
  Result<Answer> answer = ParseAnswer(tlsa.bytes());
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->tlsa, (std::vector<TlsaRecord>{{3, 1, 1, digest}, {2, 0, 0, ""}}));

  MessageBuilder txt(1, 2);
  // Three length bytes and 8 + 4 + 1 characters make 16. The strings of one record are joined with
  // nothing between them, while separate records stay separate entries.
  txt.Question("_mta-sts.example.com", kTxt)
      .Record("_mta-sts.example.com", kTxt, std::string("\x08v=STSv1;\x04 id=\x01x", 16))
      .Record("_mta-sts.example.com", kTxt, std::string("\x00", 1));  // one empty string
  answer = ParseAnswer(txt.bytes());
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->txt, (std::vector<std::string>{"v=STSv1; id=x", ""}));

  MessageBuilder a(1, 1);
  a.Question("mx.example.com", kA).Record("mx.example.com", kA, std::string("\x7f\x00\x00\x02", 4));
  answer = ParseAnswer(a.bytes());
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->a, (std::vector<std::array<std::uint8_t, 4>>{{127, 0, 0, 2}}));

  std::string loopback6(16, '\0');
  loopback6[15] = 1;
  MessageBuilder aaaa(1, 1);
  aaaa.Question("mx.example.com", kAaaa).Record("mx.example.com", kAaaa, loopback6);
  answer = ParseAnswer(aaaa.bytes());
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  ASSERT_EQ(answer->aaaa.size(), 1u);
  EXPECT_EQ(answer->aaaa[0][15], 1);
}

TEST(AnswerTest, FollowsCnameChainAndKeepsOnlyTheEndsRecords) {
  MessageBuilder m(1, 5);
  // The trailing dot of the first target adds no label, so its wire form is the same as without
  // the dot.
  m.Question("www.example.com", kA)
      .Record("www.example.com", kCname, WireName("Edge.example.net."))
      .Record("other.example.com", kA, std::string("\x01\x01\x01\x01", 4))  // not on the chain
      .Record("edge.example.net", kCname, WireName("host.example.org"))
      .Record("host.example.org", kA, std::string("\x0a\x00\x00\x01", 4))
      .Record("host.example.org", kTxt, std::string("\x01t", 2));  // another type
  Result<Answer> answer = ParseAnswer(m.bytes());
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->aliases, (std::vector<std::string>{"edge.example.net", "host.example.org"}));
  EXPECT_EQ(answer->owner(), "host.example.org");
  EXPECT_EQ(answer->a, (std::vector<std::array<std::uint8_t, 4>>{{10, 0, 0, 1}}));
  EXPECT_TRUE(answer->txt.empty());
}

TEST(AnswerTest, ReportsRcodesTruncationAndExtendedRcode) {
  struct Case {
    const char* name;
    std::uint8_t flags2, flags3;
    Rcode rcode;
    bool truncated;
  };
  // 0x81 is response plus recursion desired, and 0x83 adds the truncation bit 0x02. In the second
  // byte 0x80 is recursion available and the low four bits are the code, so 0x83 there means 3,
  // NXDOMAIN.
  for (const Case& c : std::vector<Case>{
           {"servfail", 0x81, 0x82, Rcode::kServFail, false},
           {"nxdomain", 0x81, 0x83, Rcode::kNxDomain, false},
           {"refused", 0x81, 0x85, Rcode::kRefused, false},
           {"truncated", 0x83, 0x80, Rcode::kNoError, true},
       }) {
    SCOPED_TRACE(c.name);
    MessageBuilder m(1, 0, 0, 0, c.flags3, c.flags2);
    m.Question("example.com", kTlsa);
    Result<Answer> answer = ParseAnswer(m.bytes());
    // A reply with an error code is still a well-formed message: parsing succeeds and the caller
    // has to look at the code.
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(answer->header.rcode, c.rcode);
    EXPECT_EQ(answer->header.truncated, c.truncated);
    EXPECT_FALSE(answer->edns);
  }
  // BADVERS (16): upper bits 1 in the OPT record, lower bits 0 in the header.
  MessageBuilder m(1, 0, 0, 1);
  // An OPT record reuses the fixed fields: the class holds the UDP payload size, the TTL holds
  // code, version and flags. The top byte of 0x01008000 is the upper part of the code, so 1 * 16 +
  // 0 = 16; 0x8000 is the DO bit.
  m.Question("example.com", kMx).Name("").RecordHead(kOpt, 0, /*klass=*/1232, /*ttl=*/0x01008000);
  Result<Answer> answer = ParseAnswer(m.bytes());
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_TRUE(answer->edns);
  EXPECT_EQ(static_cast<int>(answer->header.rcode), 16);
  EXPECT_EQ(RcodeName(answer->header.rcode), "RCODE16");
}

TEST(AnswerTest, EscapesBytesThatCannotStandInAHostName) {
  // One label holding a dot must not read as two labels.
  MessageBuilder one(1, 1);
  const std::string label = std::string("a.b\\c d\x01\xff", 9);
  // Built by hand because WireName would split the label at its dot: preference 10, a length byte
  // of 9, then the nine bytes.
  std::string rdata = std::string("\x00\x0a", 2) + static_cast<char>(label.size()) + label + WireName("example.com");
  one.Question("example.com", kMx).Record("example.com", kMx, rdata);
  Result<Answer> answer = ParseAnswer(one.bytes());
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  // An escaped byte becomes a backslash and three decimal digits: the dot is 46, the backslash 92,
  // the space 32.
  EXPECT_EQ(answer->mx[0].exchange, "a\\046b\\092c\\032d\\001\\255.example.com");
}

TEST(AnswerTest, RejectsMalformedMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // part of the message
  };
  std::vector<Case> cases;
  // Copies the bytes at once, so a case can pass a chain of calls on a temporary builder, which
  // lives only to the end of the statement.
  auto add = [&](const char* name, const MessageBuilder& m, const char* error) { cases.push_back({name, m.bytes(), error}); };
  cases.push_back({"empty", "", "shorter than its header"});
  cases.push_back({"short header", std::string("\x12\x34\x81\x80\x00\x01", 6), "shorter than its header"});
  add("query", MessageBuilder(1, 0, 0, 0, 0x20, 0x01).Question("example.com", kMx), "a query, not a response");
  add("two questions", MessageBuilder(2, 0).Question("a.example", kMx).Question("b.example", kMx), "more than one question");
  add("question cut", MessageBuilder(1, 0).Name("example.com").U16(kMx), "question runs past the end");
  // The literal is split because a hex escape takes in the hex digits that follow it: unsplit, the
  // e of "exam" would become part of the length byte.
  add("name cut", MessageBuilder(1, 0).Raw("\x07" "exam"), "label runs past the end");
  add("name without end", MessageBuilder(1, 0).Raw("\x03" "com"), "name runs past the end");
  // The name starts at offset 12 and the pointer fills 12 and 13, so 14 lies ahead of it. The next
  // case names 12 itself, which is not earlier either.
  add("pointer forward", MessageBuilder(1, 0).Pointer(14).Name("x").U16(kMx).U16(1), "does not point backwards");
  add("pointer to itself", MessageBuilder(1, 0).Pointer(12).U16(kMx).U16(1), "does not point backwards");
  {
    // "a" then a pointer back to "a": a loop that only moves backwards once.
    MessageBuilder m(1, 0);
    // The pointer at 14 leads to 12, which passes the backwards rule on each lap. A lap adds the
    // two bytes of the label, so the length limit is what ends the walk.
    m.Raw("\x01" "a").Pointer(12).U16(kMx).U16(1);
    add("pointer loop", m, "name longer than 255 bytes");
  }
  {
    // Each pointer points to the one before it, the first to a name: every
    // step goes backwards, but the chain is longer than any real name needs.
    MessageBuilder m(1, 2);
    m.Question("a", kA);
    // The 200 two-byte pointers sit in the data of a type the parser does not decode, so they are
    // not followed until an owner name leads into them.
    m.Pointer(12).RecordHead(99, 2 * 200);
    std::size_t previous = 12;
    for (int i = 0; i < 200; ++i) {
      const std::size_t here = m.Here();
      m.Pointer(previous);
      previous = here;
    }
    // This owner name needs 201 jumps to reach "a". The resulting name is short, so the length
    // limit cannot stop it and a limit on jumps has to.
    m.Pointer(previous).RecordHead(kA, 4).Raw("abcd");
    add("pointer chain", m, "too many name pointers");
  }
  add("pointer cut", MessageBuilder(1, 0).Byte(0xc0), "name pointer runs past the end");
  // The top two bits tell a plain label (00) from a pointer (11); 0x41 has 01.
  add("extended label type", MessageBuilder(1, 0).Byte(0x41).Raw("x").Byte(0).U16(kMx).U16(1), "unknown label type");
  {
    MessageBuilder m(1, 0);
    // Each label has the longest legal size, so only the total is wrong: 5 * 64 + 1 = 321 bytes
    // with length bytes and root.
    for (int i = 0; i < 5; ++i) m.Byte(63).Raw(std::string(63, 'a'));
    m.Byte(0).U16(kMx).U16(1);
    add("name too long", m, "name longer than 255 bytes");
  }
  add("record head cut", MessageBuilder(1, 1).Question("example.com", kMx).Name("example.com").U16(kMx).U16(1),
      "record header runs past the end");
  add("record data cut", MessageBuilder(1, 1).Question("example.com", kMx).Name("example.com").RecordHead(kMx, 20).U16(10),
      "record data runs past the end");
  add("fewer records than counted", MessageBuilder(1, 2).Question("example.com", kA).Record("example.com", kA, "abcd"),
      "name runs past the end");
  add("trailing bytes", MessageBuilder(1, 0).Question("example.com", kMx).Byte(0), "bytes after the last record");
  add("A of 3 bytes", MessageBuilder(1, 1).Question("example.com", kA).Record("example.com", kA, "abc"), "A record data is not 4 bytes");
  add("AAAA of 4 bytes", MessageBuilder(1, 1).Question("example.com", kAaaa).Record("example.com", kAaaa, "abcd"),
      "AAAA record data is not 16 bytes");
  add("MX without name", MessageBuilder(1, 1).Question("example.com", kMx).Record("example.com", kMx, std::string(2, '\0')),
      "MX record data too short");
  add("MX name short of data", MessageBuilder(1, 1).Question("example.com", kMx).Record("example.com", kMx, Mx(1, "a") + "zz"),
      "name does not fill the record data");
  add("TLSA too short", MessageBuilder(1, 1).Question("example.com", kTlsa).Record("example.com", kTlsa, std::string("\x03\x01", 2)),
      "TLSA record data too short");
  // A single zero byte is one empty string and is accepted in an earlier test; no bytes at all is
  // an error.
  add("TXT empty", MessageBuilder(1, 1).Question("example.com", kTxt).Record("example.com", kTxt, ""),
      "TXT record without a character-string");
  add("TXT string overruns", MessageBuilder(1, 1).Question("example.com", kTxt).Record("example.com", kTxt, "\x05" "abc"),
      "character-string runs past the record data");
  // The last target differs from the first owner only in case, so the loop is found only if names
  // are compared without regard to case.
  add("CNAME loop",
      MessageBuilder(1, 2).Question("a.example", kA).Record("a.example", kCname, WireName("b.example")).Record("b.example", kCname, WireName("A.example")),
      "CNAME chain loops");
  add("two CNAMEs",
      MessageBuilder(1, 2).Question("a.example", kA).Record("a.example", kCname, WireName("b.example")).Record("a.example", kCname, WireName("c.example")),
      "two CNAME records for one name");
  {
    MessageBuilder m(1, kMaxCnameChain + 1);
    m.Question("n0.example", kA);
    // The condition includes kMaxCnameChain, so the loop writes one link more than the limit, as
    // counted in the header.
    for (std::size_t i = 0; i <= kMaxCnameChain; ++i) {
      m.Record("n" + std::to_string(i) + ".example", kCname, WireName("n" + std::to_string(i + 1) + ".example"));
    }
    add("CNAME chain too long", m, "CNAME chain too long");
  }
  {
    MessageBuilder m(1, 0, 0, 2);
    m.Question("example.com", kMx).Name("").RecordHead(kOpt, 0, 1232).Name("").RecordHead(kOpt, 0, 1232);
    add("two OPT records", m, "second OPT record");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Answer> answer = ParseAnswer(c.bytes);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.status().kind(), Status::Kind::kProtocol);
    EXPECT_NE(answer.status().message().find(c.error), std::string::npos) << answer.status().message();
    EXPECT_TRUE(answer.status().message().starts_with("malformed DNS answer: ")) << answer.status().message();
  }
}

}  // namespace
}  // namespace mailgauge::dns
