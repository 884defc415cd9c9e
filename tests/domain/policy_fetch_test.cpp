// The MTA-STS policy fetch against a real HTTPS server on port 443 of a
// loopback address of its own, with certificates from a test CA: a policy,
// and each way a sender must refuse one.
#include "domain/policy_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "probe/tls_client.h"
#include "fixtures/certs.h"
#include "fixtures/https_policy_server.h"
#include "fixtures/temp_dir.h"
#include "mtasts/policy.h"
#include "probe/run_awaitable.h"

namespace mailgauge::domain {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The "good" entry in the server's JSON spells the same text out again with escapes. Change both
// together, because the first fetch case compares the fetched body with this string byte for byte,
// CRLFs included.
const std::string kPolicy = "version: STSv1\r\nmode: enforce\r\nmx: *.good.test\r\nmax_age: 86400\r\n";

class PolicyFetchTest : public ::testing::Test {
 protected:
  // An ASSERT here only returns from this function, so a failure leaves the later pointers null,
  // and SetUp then fails each test on server_. Certificates come first because the server's
  // options need their paths.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    testing::CertificateRequest request;
    request.common_name = "mta-sts.good.test";
    request.ip_addresses = {};
    request.dns_names = {};
    // These names decide which cases get past TLS. "missing" is listed here but has no entry in
    // the responses, so its fetch gets through the handshake and ends in a 404. "other" is left
    // out, so its fetch ends in a hostname mismatch.
    for (const char* name : {"good", "redirect", "html", "large", "stream", "limit", "missing", "slow"}) {
      request.dns_names.push_back(std::string("mta-sts.") + name + ".test");
    }
    auto certs = testing::MakeCaSigned(dir_->path(), "policy", request);
    ASSERT_TRUE(certs.ok()) << certs.status().message();
    ca_file_ = new std::string(certs->ca_file);
    // Same names under a second CA. The server never presents this certificate; only its CA file
    // is used, as a trust root that cannot vouch for the real one. With the names equal, the
    // failure can only come from the issuer.
    auto other = testing::MakeCaSigned(dir_->path(), "other", request);
    ASSERT_TRUE(other.ok()) << other.status().message();
    other_ca_file_ = new std::string(other->ca_file);

    testing::HttpsPolicyServer::Options options;
    options.cert_file = certs->cert_file;
    options.key_file = certs->key_file;
    // The raw literal is broken around the policy, where the doubled backslashes leave \r\n as
    // escapes for the JSON parser to turn into line ends. The sizes sit on the limit's edge: 65536
    // bytes must pass and 65537 must fail. The "stream" entry turns its length off, so that the
    // limit is also tried on a body whose size is not announced.
    options.responses = R"({
      "mta-sts.good.test": {"type": "text/plain; charset=utf-8", "body": ")" + std::string("version: STSv1\\r\\nmode: enforce\\r\\nmx: *.good.test\\r\\nmax_age: 86400\\r\\n") + R"("},
      "mta-sts.redirect.test": {"status": 301, "type": "text/plain",
                                "location": "https://mta-sts.good.test/.well-known/mta-sts.txt"},
      "mta-sts.html.test": {"type": "text/html", "body": "<p>version: STSv1</p>"},
      "mta-sts.large.test": {"type": "text/plain", "body_size": 65537},
      "mta-sts.stream.test": {"type": "text/plain", "body_size": 200000, "length": false},
      "mta-sts.limit.test": {"type": "text/plain", "body_size": 65536},
      "mta-sts.slow.test": {"type": "text/plain", "body": "late", "delay": 5}
    })";
    server_ = new testing::HttpsPolicyServer(options);
    const Status started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.message();
  }
  // Runs in reverse order of creation, so the server goes before the directory holding its
  // certificate files. After a setup that stopped early the remaining pointers are null, and
  // deleting null does nothing.
  static void TearDownTestSuite() {
    delete server_;
    delete other_ca_file_;
    delete ca_file_;
    delete dir_;
  }

  void SetUp() override { ASSERT_TRUE(server_ != nullptr && !server_->address().empty()); }

  // Uses EXPECT because ASSERT needs a function returning void. A failure is therefore recorded
  // and null comes back, which the caller has to check before dereferencing.
  static std::shared_ptr<asio::ssl::context> Context(const std::string& ca_file, bool skip_verify = false) {
    config::TLSSettings tls;
    tls.ca_file = ca_file;
    tls.insecure_skip_verify = skip_verify;
    auto context = probe::NewClientContext(tls);
    EXPECT_TRUE(context.ok()) << context.status().message();
    return context.ok() ? *context : nullptr;
  }

  // Every policy host is the test server's, except two.
  static asio::awaitable<Result<std::vector<probe::ResolvedAddress>>> Lookup(std::string host, Clock::time_point) {
    if (host == "mta-sts.nowhere.test") {
      co_return Status::Error(Status::Kind::kNotFound, "lookup mta-sts.nowhere.test: no such host");
    }
    // Outside the range the server picks its address from: nothing listens.
    const std::string address = host == "mta-sts.closed.test" ? "127.63.0.1" : server_->address();
    co_return std::vector<probe::ResolvedAddress>{*probe::ParseIpLiteral(address)};
  }

  // Blocks until the fetch coroutine has finished on io_. `within` becomes an absolute deadline at
  // the moment of the call, so lookup, connect, handshake and answer all share the one budget.
  PolicyFetchResult Fetch(const std::string& domain, asio::ssl::context& context,
                          std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const AddressLookup lookup = Lookup;
    return testing::RunAwaitable(io_, FetchPolicy(domain, context, lookup, Clock::now() + within));
  }

  // Static, so both tests share one server and one set of certificates. io_ is not: gtest builds a
  // new fixture object for each test, which gives each its own event loop.
  static testing::TempDir* dir_;
  static std::string* ca_file_;
  static std::string* other_ca_file_;
  static testing::HttpsPolicyServer* server_;
  asio::io_context io_;
};

testing::TempDir* PolicyFetchTest::dir_ = nullptr;
std::string* PolicyFetchTest::ca_file_ = nullptr;
std::string* PolicyFetchTest::other_ca_file_ = nullptr;
testing::HttpsPolicyServer* PolicyFetchTest::server_ = nullptr;

TEST_F(PolicyFetchTest, FetchesAPolicyByTheSendersRules) {
  EXPECT_EQ(PolicyUrl("Good.Test."), "https://mta-sts.good.test/.well-known/mta-sts.txt");
  const auto trusted = Context(*ca_file_);
  const auto unverified = Context(*ca_file_, true);
  const auto other_ca = Context(*other_ca_file_);
  struct Case {
    const char* domain;
    asio::ssl::context* context;
    // Empty means the fetch must succeed, and `text` is then the body.
    std::optional<FetchFailure> failure;
    std::string text;  // the policy, or the failure's text
  };
  // The rows hold raw pointers into the three contexts above, which must outlive the loop. The
  // limit.test row expects 65536 'x' characters back: the fetch judges transport, type and size,
  // not whether the body is a valid policy.
  const std::vector<Case> cases = {
      {"Good.Test.", trusted.get(), std::nullopt, kPolicy},
      {"limit.test", trusted.get(), std::nullopt, std::string(mtasts::kMaxPolicyBytes, 'x')},
      {"redirect.test", trusted.get(), FetchFailure::kRedirect,
       "redirect refused: HTTP 301 to https://mta-sts.good.test/.well-known/mta-sts.txt"},
      {"html.test", trusted.get(), FetchFailure::kMediaType, "media type \"text/html\" is not text/plain"},
      {"large.test", trusted.get(), FetchFailure::kTooLarge, "policy larger than 65536 bytes"},
      {"stream.test", trusted.get(), FetchFailure::kTooLarge, "policy larger than 65536 bytes"},
      {"missing.test", trusted.get(), FetchFailure::kHttpStatus, "HTTP status 404"},
      // The certificate names every host above but this one.
      {"other.test", trusted.get(), FetchFailure::kTls, "tls: failed to verify certificate: hostname mismatch"},
      // The fetch verifies even with a context that would not.
      {"other.test", unverified.get(), FetchFailure::kTls, "tls: failed to verify certificate: hostname mismatch"},
      {"good.test", other_ca.get(), FetchFailure::kTls,
       "tls: failed to verify certificate: unable to get local issuer certificate"},
      {"nowhere.test", trusted.get(), FetchFailure::kLookup, "lookup mta-sts.nowhere.test: no such host"},
      {"closed.test", trusted.get(), FetchFailure::kConnect, "dial tcp: connection refused"},
      {"bad domain.test", trusted.get(), FetchFailure::kLookup, "invalid domain name \"bad domain.test\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    ASSERT_NE(c.context, nullptr);
    const PolicyFetchResult result = Fetch(c.domain, *c.context);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.text, c.text);
  }
  // Needed separately, since a successful fetch says nothing about syntax.
  EXPECT_TRUE(mtasts::ParsePolicy(kPolicy).ok());
  // The redirect was not followed: one request per host that answered.
  std::vector<std::string> requests = server_->Requests();
  // A followed redirect would make this 2. The good.test case with the other CA adds nothing, as
  // it fails in the handshake before any request is sent. The other test asks only for slow.test,
  // so the order of the tests does not matter.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "mta-sts.good.test /.well-known/mta-sts.txt"), 1);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "mta-sts.redirect.test /.well-known/mta-sts.txt"), 1);
}

TEST_F(PolicyFetchTest, DeadlineAndCancellationEndASlowAnswer) {
  const auto context = Context(*ca_file_);
  auto before = Clock::now();
  // The 500 ms deadline falls well before the delayed answer. The 2 s bound below leaves about 1.5
  // s for a busy machine.
  const PolicyFetchResult result = Fetch("slow.test", *context, std::chrono::milliseconds(500));
  EXPECT_EQ(result.failure, FetchFailure::kTimeout);
  EXPECT_EQ(result.text, "i/o timeout");
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));

  // The caller gives up long before the deadline.
  before = Clock::now();
  // The captures live in the closure, not in the coroutine's frame, so the lambda needs a name
  // that outlasts the run. Called as a temporary that died earlier, it would leave the coroutine
  // with dangling captures.
  auto raced = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    const AddressLookup lookup = Lookup;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    // The first side to finish cancels the other, and the wait ends only when both are done. Index
    // 0 is the fetch, index 1 the timer.
    auto winner = co_await (FetchPolicy("slow.test", *context, lookup, Clock::now() + std::chrono::seconds(30)) ||
                            timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(testing::RunAwaitable(io_, raced()));
  // The timer winning is not enough: a fetch that ignored cancellation would still hold up the
  // `||` until its answer or its 30 s deadline. Only the elapsed time shows that it stopped
  // promptly after 300 ms.
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
}

}  // namespace
}  // namespace mailgauge::domain
