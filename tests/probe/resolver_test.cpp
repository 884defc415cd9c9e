/*
 * Runs Resolver lookups against a fake DNS server, a temporary hosts file and address literals.
 * Each test first points resolver_ at its own server, then awaits lookups on the fixture's io_.
 * Answers are compared as text that carries the byte size, because an IPv4 address has 4 bytes
 * from DNS or the hosts file but 16 from a literal. Failures are compared by their whole message,
 * which names the host.
 */
#include "probe/resolver.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_dns_server.h"
#include "fixtures/temp_dir.h"
#include "run_awaitable.h"

namespace mailgauge::probe {
namespace {

using namespace std::string_literals;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeDnsServer;
using Addresses = Result<std::vector<ResolvedAddress>>;

std::vector<std::string> Texts(const std::vector<ResolvedAddress>& addresses) {
  std::vector<std::string> out;
  for (const ResolvedAddress& a : addresses) {
    out.push_back(a.ToAddress().to_string() + "/" + std::to_string(a.size));
  }
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  // The limit becomes an absolute deadline at the moment of the call, so each lookup of a test
  // gets its full time.
  Addresses Lookup(const std::string& host, Clock::duration limit = 5s) {
    return testing::RunAwaitable(io_, resolver_.Lookup(host, Clock::now() + limit));
  }

  asio::io_context io_;
  Resolver resolver_;
};

TEST_F(ResolverTest, AnswersFromDnsKeepTheirSize) {
  FakeDnsServer dns({{"mail.test", {{"192.0.2.10", "192.0.2.11"}, {}}},
                     {"six.test", {{}, {"2001:db8::25"}}}});
  ASSERT_TRUE(resolver_.SetServersForTesting(dns.Address()).ok());

  const Addresses four = Lookup("mail.test");
  ASSERT_TRUE(four.ok()) << four.status().message();
  // An A record is delivered, and hashed, as its 4 bytes.
  ASSERT_EQ(four->size(), 2u);
  EXPECT_EQ(four->front().size, 4u);
  EXPECT_TRUE(four->front().IsIPv4());
  // Either order of the two A records passes.
  for (const std::string& text : Texts(*four)) {
    EXPECT_TRUE(text == "192.0.2.10/4" || text == "192.0.2.11/4") << text;
  }

  const Addresses six = Lookup("six.test");
  ASSERT_TRUE(six.ok()) << six.status().message();
  EXPECT_EQ(Texts(*six), std::vector<std::string>{"2001:db8::25/16"});
  EXPECT_FALSE(six->front().IsIPv4());

  // A final dot names the same host.
  const Addresses dotted = Lookup("six.test.");
  ASSERT_TRUE(dotted.ok()) << dotted.status().message();
  EXPECT_EQ(Texts(*dotted), std::vector<std::string>{"2001:db8::25/16"});
}

TEST_F(ResolverTest, ErrorsNameTheHost) {
  FakeDnsServer dns({});
  ASSERT_TRUE(resolver_.SetServersForTesting(dns.Address()).ok());
  const Addresses missing = Lookup("nowhere.test");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "lookup nowhere.test: no such host");

  const Addresses empty = Lookup("");
  ASSERT_FALSE(empty.ok());
  // The host goes in unquoted, so an empty one leaves a space before the colon.
  EXPECT_EQ(empty.status().message(), "lookup : no such host");

  // No name holds a NUL byte; the part before one is never looked up.
  for (const std::string& host : {"localhost\0.attacker.example"s, "127.0.0.1\0x"s}) {
    const Addresses cut = Lookup(host);
    ASSERT_FALSE(cut.ok()) << host;
    EXPECT_EQ(cut.status().message(), "lookup " + host.substr(0, host.find('\0')) + "\\x00" +
                                          host.substr(host.find('\0') + 1) + ": no such host");
  }
}

TEST_F(ResolverTest, LiteralsComeBackWithoutAnyQuery) {
  FakeDnsServer dns({});
  ASSERT_TRUE(resolver_.SetServersForTesting(dns.Address()).ok());
  EXPECT_EQ(Texts(*Lookup("192.0.2.1")), std::vector<std::string>{"192.0.2.1/16"});
  EXPECT_EQ(Texts(*Lookup("::1")), std::vector<std::string>{"::1/16"});
  // The server is up and counts questions, so a query sent for a literal would show here.
  EXPECT_EQ(dns.questions(), 0);
}

TEST_F(ResolverTest, HostsFileEntriesNeedNoQuery) {
  FakeDnsServer dns({});
  testing::TempDir dir;
  // The temporary stream closes at the end of this statement, so the entries are on disk before
  // the first lookup.
  std::ofstream(dir.File("hosts")) << "127.0.0.1 localhost\n::1 dual.test\n127.0.0.2 dual.test\n";
  ASSERT_TRUE(resolver_.SetServersForTesting(dns.Address()).ok());
  resolver_.SetHostsFileForTesting(dir.File("hosts"));

  // c-ares reads the hosts file itself and delivers an IPv4 entry as 4
  // bytes; a final dot names the same host there as in the DNS.
  for (const std::string host : {"localhost", "localhost.", "LocalHost."}) {
    const Addresses local = Lookup(host);
    ASSERT_TRUE(local.ok()) << host << ": " << local.status().message();
    EXPECT_EQ(Texts(*local), std::vector<std::string>{"127.0.0.1/4"}) << host;
  }

  const Addresses dual = Lookup("dual.test");
  ASSERT_TRUE(dual.ok()) << dual.status().message();
  // Sorted by RFC 6724: IPv6 loopback ranks above IPv4, whatever the file's order.
  EXPECT_EQ(Texts(*dual), (std::vector<std::string>{"::1/16", "127.0.0.2/4"}));
  EXPECT_EQ(dns.questions(), 0);
  // The folder object is local and ends before resolver_, a fixture member, so the path is
  // replaced while the folder still exists.
  resolver_.SetHostsFileForTesting("");
}

TEST_F(ResolverTest, ASilentServerEndsAtTheLimit) {
  FakeDnsServer dns({}, /*silent=*/true);
  ASSERT_TRUE(resolver_.SetServersForTesting(dns.Address()).ok());
  const Clock::time_point start = Clock::now();
  const Addresses result = Lookup("slow.test", 700ms);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().message(), "lookup slow.test: i/o timeout");
  // The lower bound leaves 50 ms of slack below the 700 ms limit; the upper one tells the limit
  // from a much longer wait.
  EXPECT_GE(elapsed, 650ms);
  EXPECT_LT(elapsed, 3s);
  // Retries and separate A and AAAA queries may raise the count, so only a minimum is fixed.
  EXPECT_GE(dns.questions(), 1);
}

TEST_F(ResolverTest, CancellationAbortsAPendingLookup) {
  using namespace asio::experimental::awaitable_operators;
  FakeDnsServer dns({}, /*silent=*/true);
  ASSERT_TRUE(resolver_.SetServersForTesting(dns.Address()).ok());
  auto cancel_soon = [this]() -> asio::awaitable<void> {
    asio::steady_timer timer(io_, 200ms);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // Filled from inside the coroutine, since the result of || would not carry the loser's value. It
  // stays empty if Lookup throws instead of returning its error.
  std::optional<Addresses> looked_up;
  auto lookup = [&]() -> asio::awaitable<void> {
    looked_up.emplace(co_await resolver_.Lookup("slow.test", Clock::now() + 30s));
  };
  const Clock::time_point start = Clock::now();
  // The closure is a temporary that lives until the end of this full expression, and RunAwaitable
  // finishes within it, so the captures stay valid. The int is there because RunAwaitable stores a
  // value, which void cannot give.
  testing::RunAwaitable(io_, [&]() -> asio::awaitable<int> {
    // When the timer ends first, || cancels the lookup and still waits for it to finish, so
    // looked_up is set before the checks below.
    co_await (lookup() || cancel_soon());
    co_return 0;
  }());
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(looked_up.has_value());
  ASSERT_FALSE(looked_up->ok());
  EXPECT_EQ(looked_up->status().message(), "lookup slow.test: operation canceled");
}

}  // namespace
}  // namespace mailgauge::probe
