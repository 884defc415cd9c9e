/*
 * Checks BuildQuery against exact bytes, fixed offsets and a table of refused names. One test
 * hands a built query back to ParseAnswer, so that both sides of the wire format are also checked
 * against each other.
 */
#include "dns/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/answer.h"

namespace mailgauge::dns {
namespace {

TEST(QueryTest, BuildsTheWireBytes) {
  QueryOptions options;
  options.id = 0xbeef;
  options.dnssec_ok = true;
  // The trailing dot adds nothing to the encoded name, and letters keep their case: MX goes out as
  // written.
  Result<std::string> query = BuildQuery("_25._tcp.MX.example.", RecordType::kTlsa, options);
  ASSERT_TRUE(query.ok()) << query.status().message();
  // The length is given because the literal holds zero bytes: 12 for the header, 21 for the name,
  // 4 for type and class, 11 for OPT. The name is 4 + 5 + 3 + 8 bytes of labels with their length
  // bytes, plus 1 for the root.
  const std::string expected = std::string(
      "\xbe\xef"                  // id
      "\x01\x20"                  // RD; AD
      "\x00\x01\x00\x00\x00\x00\x00\x01"  // one question, one additional record
      "\x03_25\x04_tcp\x02MX\x07" "example\x00"
      "\x00\x34\x00\x01"          // TLSA, IN
      "\x00\x00\x29\x04\xd0"      // root, OPT, payload 1232
      "\x00\x00\x80\x00\x00\x00",  // version 0, DO, no options
      12 + 21 + 4 + 11);
  EXPECT_EQ(*query, expected);
}

TEST(QueryTest, EveryTypeAndWithoutEdns) {
  struct Case {
    RecordType type;
    std::uint16_t code;
    const char* name;
  };
  for (const Case& c : std::vector<Case>{{RecordType::kMx, 15, "MX"},
                                         {RecordType::kTlsa, 52, "TLSA"},
                                         {RecordType::kTxt, 16, "TXT"},
                                         {RecordType::kA, 1, "A"},
                                         {RecordType::kAaaa, 28, "AAAA"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RecordTypeName(c.type), c.name);
    QueryOptions options;
    options.edns = false;
    Result<std::string> query = BuildQuery("example.com", c.type, options);
    ASSERT_TRUE(query.ok());
    // The name takes 13 bytes after the 12 of the header, so the type sits at 25 and 26, high byte
    // first. The size must be right before those bytes are read.
    ASSERT_EQ(query->size(), 12u + 13u + 4u);
    EXPECT_EQ((*query)[11], '\0');  // no additional record
    EXPECT_EQ(static_cast<unsigned char>((*query)[25]) << 8 | static_cast<unsigned char>((*query)[26]), c.code);
  }
  EXPECT_EQ(RecordTypeName(static_cast<RecordType>(99)), "TYPE99");
}

TEST(QueryTest, ParsesBackAsTheQuestionOnceMarkedAsResponse) {
  Result<std::string> query = BuildQuery("Mail.Example.com", RecordType::kMx);
  ASSERT_TRUE(query.ok());
  std::string response = *query;
  // Sets the response bit, without which ParseAnswer refuses the message as a query.
  response[2] |= static_cast<char>(0x80);
  Result<Answer> answer = ParseAnswer(response);
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->name, "mail.example.com");
  EXPECT_EQ(answer->type, RecordType::kMx);
  EXPECT_TRUE(answer->edns);
  // This bit was set by BuildQuery in the query; no resolver has validated anything here.
  EXPECT_TRUE(answer->header.authentic_data);
}

TEST(QueryTest, RefusesNamesThatCannotBeAsked) {
  const std::string label63(63, 'a');
  // 253 characters become 3 * 64 + 62 + 1 = 255 bytes on the wire, the most a name may take. One
  // more letter, as tried below, leaves a legal last label of 62, so only the total is over.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_TRUE(BuildQuery(label63 + ".example", RecordType::kA).ok());
  ASSERT_TRUE(BuildQuery(name253, RecordType::kA).ok());
  ASSERT_TRUE(BuildQuery(name253 + ".", RecordType::kA).ok());
  struct Case {
    std::string name;
    const char* error;
  };
  // One trailing dot is allowed, so "example.." fails because of its second. A backslash is
  // refused, not read as an escape.
  for (const Case& c : std::vector<Case>{
           {"", "empty"},
           {".", "empty"},
           {"a..example", "empty label"},
           {".example", "empty label"},
           {"example..", "empty label"},
           {label63 + "a.example", "label longer than 63 bytes"},
           {name253 + "b", "longer than 255 bytes"},
           {"a b.example", "byte not allowed"},
           {"a\\.example", "byte not allowed"},
           {"caf\xc3\xa9.example", "byte not allowed"},
           {std::string("a\0b", 3), "byte not allowed"},
       }) {
    SCOPED_TRACE(c.name);
    Result<std::string> query = BuildQuery(c.name, RecordType::kMx);
    ASSERT_FALSE(query.ok());
    EXPECT_EQ(query.status().kind(), Status::Kind::kInvalidArgument);
    EXPECT_NE(query.status().message().find(c.error), std::string::npos) << query.status().message();
  }
  // DO is a bit of the OPT record, so it cannot be sent without EDNS; the combination is refused,
  // not quietly dropped.
  QueryOptions do_without_edns;
  do_without_edns.edns = false;
  do_without_edns.dnssec_ok = true;
  EXPECT_FALSE(BuildQuery("example.com", RecordType::kMx, do_without_edns).ok());
}

}  // namespace
}  // namespace mailgauge::dns
