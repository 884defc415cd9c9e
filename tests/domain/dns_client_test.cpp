// The raw DNS client against a real validating resolver (unbound) in front of
// a real authoritative server (nsd), plus a silent UDP socket for deadlines.
#include "domain/dns_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixtures/dns_servers.h"
#include "fixtures/temp_dir.h"
#include "probe/run_awaitable.h"

namespace mailgauge::domain {
namespace {

namespace asio = boost::asio;
using testing::DnsServers;
using testing::RunAwaitable;
using Clock = std::chrono::steady_clock;

// 64 hex digits make the 32 bytes that the test expects in the parsed TLSA data.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The leading digit keeps the ten records distinct, since a record set holds no duplicates. Each
// string is 201 characters, below the 255 a single TXT string can hold, and together they come to
// 2010 bytes.
std::string ManyTxtRecords() {
  std::string out;
  for (int i = 0; i < 10; ++i) out += "big TXT \"" + std::to_string(i) + std::string(200, 'x') + "\"\n";
  return out;
}

// The DNS servers start once for the suite and each test gets a fresh client pointed at the
// resolver. Ask() turns the coroutine Query() into a blocking call with a deadline.
class DnsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new DnsServers();
    // The three zones share the same records and differ only in how they are signed, so a
    // different result comes from the signing.
    const std::string records = "@ MX 10 mx1\nmx1 A 127.0.0.2\nmx1 AAAA ::1\nwww CNAME mx1\n"
                                "_25._tcp.mx1 TLSA 3 1 1 " + kDigest + "\n" + ManyTxtRecords();
    servers_->SetZone({"mg.test", records});
    servers_->SetZone({"plain.test", records, DnsServers::Signing::kUnsigned});
    servers_->SetZone({"bogus.test", records, DnsServers::Signing::kBogus});
    // The status is kept rather than asserted here; SetUp() asserts it, so each test fails with
    // the reason when the servers did not start.
    start_ = servers_->Start();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(start_.ok()) << start_.message();
    DnsClientOptions options;
    options.resolver = servers_->ResolverAddress();
    auto made = DnsClient::Create(options);
    ASSERT_TRUE(made.ok()) << made.status().message();
    client_ = std::move(*made);
  }

  Result<dns::Answer> Ask(const std::string& name, dns::RecordType type,
                          std::chrono::milliseconds within = std::chrono::seconds(5)) {
    // Query() takes an absolute point in time, so the span is added to the clock at the moment of
    // the call.
    return RunAwaitable(io_, client_->Query(name, type, Clock::now() + within));
  }

  static DnsServers* servers_;
  static Status start_;
  asio::io_context io_;
  std::unique_ptr<DnsClient> client_;
};

DnsServers* DnsClientTest::servers_ = nullptr;
Status DnsClientTest::start_;

TEST_F(DnsClientTest, AnswersCarryTheResolversVerdict) {
  EXPECT_TRUE(client_->trusts_ad());  // a loopback resolver
  struct Case {
    std::string zone;
    bool authentic;
  };
  // The same question to a signed and an unsigned zone: both give the record, and only the AD bit
  // tells them apart.
  for (const Case& c : std::vector<Case>{{"mg.test", true}, {"plain.test", false}}) {
    SCOPED_TRACE(c.zone);
    // Capitals and a closing dot on purpose: the zone has the name in lower case, and the query
    // must still find it.
    Result<dns::Answer> tlsa = Ask("_25._tcp.MX1." + c.zone + ".", dns::RecordType::kTlsa);
    ASSERT_TRUE(tlsa.ok()) << tlsa.status().message();
    EXPECT_EQ(tlsa->header.rcode, dns::Rcode::kNoError);
    EXPECT_EQ(tlsa->header.authentic_data, c.authentic);
    ASSERT_EQ(tlsa->tlsa.size(), 1u);
    EXPECT_EQ(tlsa->tlsa[0].usage, 3);
    EXPECT_EQ(tlsa->tlsa[0].data.size(), 32u);

    Result<dns::Answer> missing = Ask("nothing." + c.zone, dns::RecordType::kMx);
    ASSERT_TRUE(missing.ok()) << missing.status().message();
    // A name that does not exist is a good Result with an rcode, not an error status.
    // LookupAddresses() is the layer that turns it into an error.
    EXPECT_EQ(missing->header.rcode, dns::Rcode::kNxDomain);
  }
  // A bogus zone's SERVFAIL comes back as an answer, asked once, not as an
  // error after c-ares tried every server again.
  const auto before = Clock::now();
  Result<dns::Answer> bogus = Ask("_25._tcp.mx1.bogus.test", dns::RecordType::kTlsa);
  ASSERT_TRUE(bogus.ok()) << bogus.status().message();
  EXPECT_EQ(bogus->header.rcode, dns::Rcode::kServFail);
  EXPECT_FALSE(bogus->header.authentic_data);
  // A client that went on retrying would take longer than an answer passed straight through; two
  // seconds is the limit.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
}

TEST_F(DnsClientTest, TruncatedUdpReplyIsAskedAgainOverTcp) {
  // Ten 200-byte strings do not fit the 1232 bytes the query offers for UDP.
  Result<std::string> query = dns::BuildQuery("big.mg.test", dns::RecordType::kTxt);
  ASSERT_TRUE(query.ok());
  // The raw query goes out first, without the client, to prove that the UDP reply is really cut.
  // If it were not, the second half of the test would pass without any TCP retry.
  Result<std::string> udp = DnsServers::QueryUdp(servers_->resolver_port(), *query);
  ASSERT_TRUE(udp.ok()) << udp.status().message();
  Result<dns::Answer> cut = dns::ParseAnswer(*udp);
  ASSERT_TRUE(cut.ok()) << cut.status().message();
  ASSERT_TRUE(cut->header.truncated);

  Result<dns::Answer> txt = Ask("big.mg.test", dns::RecordType::kTxt);
  ASSERT_TRUE(txt.ok()) << txt.status().message();
  EXPECT_FALSE(txt->header.truncated);
  EXPECT_TRUE(txt->header.authentic_data);
  // All ten records are there, so the client returned the full answer and not the part that fitted
  // into UDP.
  EXPECT_EQ(txt->txt.size(), 10u);
}

TEST_F(DnsClientTest, LookupAddressesAsksBothFamiliesThroughTheResolver) {
  // www is an alias of mx1, so both addresses come from the alias target. The expected list fixes
  // the order as well: IPv4 before IPv6.
  auto addresses = RunAwaitable(io_, LookupAddresses(*client_, "www.mg.test", Clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(addresses.ok()) << addresses.status().message();
  std::vector<std::string> texts;
  for (const probe::ResolvedAddress& a : *addresses) texts.push_back(a.ToAddress().to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.2", "::1"}));

  auto none = RunAwaitable(io_, LookupAddresses(*client_, "nothing.mg.test", Clock::now() + std::chrono::seconds(5)));
  ASSERT_FALSE(none.ok());
  // Here the rcode becomes an error: NXDOMAIN maps to kNotFound with "no such host", while
  // SERVFAIL is named in the message, so the two can be told apart.
  EXPECT_EQ(none.status().kind(), Status::Kind::kNotFound);
  EXPECT_EQ(none.status().message(), "lookup nothing.mg.test: no such host");

  auto bogus = RunAwaitable(io_, LookupAddresses(*client_, "mx1.bogus.test", Clock::now() + std::chrono::seconds(5)));
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.status().message(), "lookup mx1.bogus.test: server answered SERVFAIL");
}

// A resolver that takes the query and never answers.
class SilentResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    silent_.open(asio::ip::udp::v4());
    // Port 0 lets the system pick a free one. The socket stays bound but is never read, so queries
    // are taken in and left waiting; a closed port could be refused at once and would not test the
    // deadline.
    silent_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    DnsClientOptions options;
    // The port is known only after the bind above.
    options.resolver = "127.0.0.1:" + std::to_string(silent_.local_endpoint().port());
    auto made = DnsClient::Create(options);
    ASSERT_TRUE(made.ok()) << made.status().message();
    client_ = std::move(*made);
  }
  asio::io_context io_;
  // Declared after io_, which it is built on, so it is also destroyed before it.
  asio::ip::udp::socket silent_{io_};
  std::unique_ptr<DnsClient> client_;
};

TEST_F(SilentResolverTest, DeadlineAndCancellationEndTheQuery) {
  auto before = Clock::now();
  // A deadline of 300 ms against a limit of 2 s below: enough room for a slow machine, but a
  // client that waits for a longer timeout of its own fails.
  Result<dns::Answer> late = RunAwaitable(
      io_, client_->Query("mg.test", dns::RecordType::kMx, Clock::now() + std::chrono::milliseconds(300)));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.status().kind(), Status::Kind::kTimeout);
  EXPECT_EQ(late.status().message(), "lookup mg.test MX: i/o timeout");
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));

  // The caller gives up long before the deadline.
  before = Clock::now();
  auto raced = [this]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    // The `||` operator cancels the loser and resumes once both sides have ended. The query could
    // run for 30 s, so finishing within 2 s shows that it reacted to the cancellation.
    auto winner = co_await (client_->Query("mg.test", dns::RecordType::kMx, Clock::now() + std::chrono::seconds(30)) ||
                            timer.async_wait(asio::use_awaitable));
    // Index 1 is the right-hand side, the timer.
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(RunAwaitable(io_, raced()));
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
}

TEST(DnsClientOptionsTest, ResolverMustBeAnAddressWithPort) {
  struct Case {
    const char* resolver;
    const char* error;  // nullptr: accepted
  };
  // The port must be a number from 1 to 65535, so 0 and 65536 test both edges. IPv6 needs brackets
  // to keep its colons apart from the port, and names are refused for host and port alike.
  const Case cases[] = {
      {"127.0.0.1:53", nullptr},
      {"[::1]:5353", nullptr},
      {"127.0.0.1", "dns resolver \"127.0.0.1\": missing port in address"},
      {"resolver.example:53", "dns resolver \"resolver.example:53\": not an IP address"},
      {"127.0.0.1:0", "dns resolver \"127.0.0.1:0\": invalid port"},
      {"127.0.0.1:65536", "dns resolver \"127.0.0.1:65536\": invalid port"},
      {"127.0.0.1:domain", "dns resolver \"127.0.0.1:domain\": invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolver);
    DnsClientOptions options;
    options.resolver = c.resolver;
    auto made = DnsClient::Create(options);
    if (c.error == nullptr) {
      ASSERT_TRUE(made.ok()) << made.status().message();
      ASSERT_EQ((*made)->servers().size(), 1u);
    } else {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.status().kind(), Status::Kind::kInvalidArgument);
      EXPECT_EQ(made.status().message(), c.error);
    }
  }
}

TEST(DnsClientOptionsTest, AdBitIsBelievedFromLoopbackOrTrustedResolvers) {
  const auto ip = [](const char* text) { return asio::ip::make_address(text); };
  struct Case {
    std::vector<asio::ip::address> servers;
    bool dnssec_trusted;
    bool trusted;
  };
  // A list is believed when it is loopback throughout or marked as trusted. An IPv4 loopback
  // address written in IPv6 form counts as loopback, and an empty list is refused even with the
  // trusted flag, as there is no server to believe.
  const std::vector<Case> cases = {
      {{ip("127.0.0.1")}, false, true},
      {{ip("127.0.0.53"), ip("::1")}, false, true},
      {{ip("::ffff:127.0.0.2")}, false, true},
      {{ip("192.0.2.1")}, false, false},
      {{ip("127.0.0.1"), ip("192.0.2.1")}, false, false},  // one server on the wire is enough to forge it
      {{ip("192.0.2.1")}, true, true},
      {{}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers.empty() ? std::string("none") : c.servers.front().to_string());
    EXPECT_EQ(TrustsAdBit(c.servers, c.dnssec_trusted), c.trusted);
  }

  // Without a resolver of its own the client reads the system's list, and
  // judges the servers it finds there by the same rule.
  testing::TempDir dir;
  // Both rounds write the same file name, so the client has to be created after the write in its
  // own round.
  for (const auto& [line, trusted] : std::vector<std::pair<std::string, bool>>{
           {"nameserver 127.0.0.1\n", true}, {"nameserver 192.0.2.1\n", false}}) {
    SCOPED_TRACE(line);
    DnsClientOptions options;
    options.resolv_conf = dir.Write("resolv.conf", line);
    auto made = DnsClient::Create(options);
    ASSERT_TRUE(made.ok()) << made.status().message();
    ASSERT_EQ((*made)->servers().size(), 1u);
    EXPECT_EQ((*made)->trusts_ad(), trusted);
  }
}

}  // namespace
}  // namespace mailgauge::domain
