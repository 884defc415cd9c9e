// The query builder and the answer parser against a real validating
// resolver (unbound) in front of a real authoritative server (nsd): the AD
// bit for a signed zone, none for an unsigned one, SERVFAIL for a zone whose
// signatures are broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dns/answer.h"
#include "dns/query.h"
#include "fixtures/dns_servers.h"

namespace mailgauge::dns {
namespace {

using testing::DnsServers;

// 64 hex digits stand for 32 bytes, the length of the SHA-256 digest that matching type 1 calls
// for.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The tests share one pair of servers and only send questions to it, so they do not depend on each
// other's order. Ask is the path they all take: build a query, send it over UDP, parse the reply.
class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new DnsServers();
    // Names without a trailing dot are relative to the zone, so Mx1 becomes mx1.mg.test in the
    // first zone, while mx2.other.test. is complete as it stands. The same text serves all three
    // zones, which therefore differ only in name and signing.
    const std::string records = "@ MX 10 Mx1\n@ MX 20 mx2.other.test.\nmx1 A 127.0.0.2\n"
                                "_25._tcp.mx1 TLSA 3 1 1 " + kDigest + "\n"
                                "_mta-sts TXT \"v=STSv1; \" \"id=abc\"\n"
                                "www CNAME mx1\n";
    servers_->SetZone({"mg.test", records});
    servers_->SetZone({"plain.test", records, DnsServers::Signing::kUnsigned});
    servers_->SetZone({"bogus.test", records, DnsServers::Signing::kBogus});
    // The zones are set before the start. The outcome is kept so that SetUp can fail each test
    // with its message.
    start_ = servers_->Start();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(start_.ok()) << start_.message(); }

  // Gives an error if the query cannot be built, the exchange fails or the reply is malformed. A
  // reply with an error code such as SERVFAIL comes back as a normal Answer, so tests must check
  // rcode themselves.
  static Result<Answer> Ask(const std::string& name, RecordType type) {
    QueryOptions options;
    options.id = 0x4d47;
    options.dnssec_ok = true;
    Result<std::string> query = BuildQuery(name, type, options);
    if (!query.ok()) return query.status();
    Result<std::string> reply = DnsServers::QueryUdp(servers_->resolver_port(), *query);
    if (!reply.ok()) return reply.status();
    return ParseAnswer(*reply);
  }

  static DnsServers* servers_;
  static Status start_;
};

DnsServers* ResolverTest::servers_ = nullptr;
Status ResolverTest::start_;

TEST_F(ResolverTest, AdBitFollowsTheZonesSigning) {
  struct Case {
    const char* zone;
    bool authentic;
  };
  for (const Case& c : std::vector<Case>{{"mg.test", true}, {"plain.test", false}}) {
    SCOPED_TRACE(c.zone);
    const std::string zone = c.zone;
    Result<Answer> mx = Ask(zone, RecordType::kMx);
    ASSERT_TRUE(mx.ok()) << mx.status().message();
    EXPECT_EQ(mx->header.id, 0x4d47);
    EXPECT_EQ(mx->header.rcode, Rcode::kNoError);
    EXPECT_EQ(mx->header.authentic_data, c.authentic);
    EXPECT_EQ(mx->name, zone);
    std::vector<MxRecord> records = mx->mx;  // a resolver may rotate the set
    std::sort(records.begin(), records.end(), [](const MxRecord& a, const MxRecord& b) { return a.preference < b.preference; });
    // The zone file writes Mx1, but parsed names are in lower case.
    EXPECT_EQ(records, (std::vector<MxRecord>{{10, "mx1." + zone}, {20, "mx2.other.test"}}));

    Result<Answer> tlsa = Ask("_25._tcp.MX1." + zone, RecordType::kTlsa);
    ASSERT_TRUE(tlsa.ok()) << tlsa.status().message();
    EXPECT_EQ(tlsa->header.authentic_data, c.authentic);
    ASSERT_EQ(tlsa->tlsa.size(), 1u);
    EXPECT_EQ(tlsa->tlsa[0].usage, 3);
    EXPECT_EQ(tlsa->tlsa[0].selector, 1);
    EXPECT_EQ(tlsa->tlsa[0].matching_type, 1);
    // The zone's hex text arrives as raw bytes: 64 digits become 32 bytes, and the leading "01"
    // becomes 0x01.
    EXPECT_EQ(tlsa->tlsa[0].data.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(tlsa->tlsa[0].data[0]), 0x01);

    Result<Answer> txt = Ask("_mta-sts." + zone, RecordType::kTxt);
    ASSERT_TRUE(txt.ok()) << txt.status().message();
    // The record's two quoted strings come back as one entry, with the space that the first ends
    // in.
    EXPECT_EQ(txt->txt, (std::vector<std::string>{"v=STSv1; id=abc"}));

    // www has no address of its own, so this covers a CNAME as a real resolver answers it: the
    // alias and the target's address in one reply.
    Result<Answer> a = Ask("www." + zone, RecordType::kA);
    ASSERT_TRUE(a.ok()) << a.status().message();
    EXPECT_EQ(a->header.authentic_data, c.authentic);
    EXPECT_EQ(a->aliases, (std::vector<std::string>{"mx1." + zone}));
    EXPECT_EQ(a->a, (std::vector<std::array<std::uint8_t, 4>>{{127, 0, 0, 2}}));

    Result<Answer> missing = Ask("nothing-here." + zone, RecordType::kMx);
    ASSERT_TRUE(missing.ok()) << missing.status().message();
    EXPECT_EQ(missing->header.rcode, Rcode::kNxDomain);
    // For a signed zone, even the statement that a name does not exist is authenticated.
    EXPECT_EQ(missing->header.authentic_data, c.authentic);
  }
}

TEST_F(ResolverTest, BrokenSignaturesAnswerServfail) {
  for (RecordType type : {RecordType::kMx, RecordType::kTlsa}) {
    SCOPED_TRACE(RecordTypeName(type));
    Result<Answer> answer = Ask(type == RecordType::kMx ? "bogus.test" : "_25._tcp.mx1.bogus.test", type);
    // The resolver reports failed validation by its code alone: the reply parses, but holds no
    // records and no AD bit.
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(answer->header.rcode, Rcode::kServFail);
    EXPECT_FALSE(answer->header.authentic_data);
    EXPECT_TRUE(answer->mx.empty() && answer->tlsa.empty());
  }
}

}  // namespace
}  // namespace mailgauge::dns
