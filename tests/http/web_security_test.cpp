// The basic-auth check against bcrypt hashes made in the test.
#include "http/web_security.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "fixtures/logins.h"

namespace mailgauge::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using testing::BasicAuthorization;
using testing::BcryptHash;

std::shared_ptr<WebSecurity> Make(std::map<std::string, std::string> users) {
  config::WebConfig config;
  config.users = std::move(users);
  auto security = WebSecurity::New(config, "mailgauge");
  EXPECT_TRUE(security.ok()) << security.status().message();
  return security.ok() ? *security : nullptr;
}

// Requests checked at the same time, each from its peer.
class Logins {
 public:
  explicit Logins(WebSecurity& security) : security_(security) {}
  // Adds a request with this Authorization header (none when empty).
  void Add(const std::string& authorization, const std::string& peer = "192.0.2.1") {
    Request& request = requests_.emplace_back();
    if (!authorization.empty()) request.message.set(boost::beast::http::field::authorization, authorization);
    peers_.push_back(asio::ip::make_address(peer));
  }
  // Checks them all at once; answers in the order they were added (nothing
  // for a request let through).
  std::vector<std::optional<Response>> Check() {
    std::vector<std::optional<Response>> answers(requests_.size());
    asio::io_context io;
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      asio::co_spawn(io, security_.Authorize(requests_[i], peers_[i]),
                     [&answers, i](std::exception_ptr failure, std::optional<Response> answer) {
                       EXPECT_FALSE(failure);
                       answers[i] = std::move(answer);
                     });
    }
    io.run();
    requests_.clear();
    peers_.clear();
    return answers;
  }

 private:
  WebSecurity& security_;
  std::deque<Request> requests_;  // stay put while their checks run
  std::vector<asio::ip::address> peers_;
};

TEST(WebSecurityTest, AnswersAndTheShareOfAPeer) {
  // Cost 11 (about 0.1 s a check) keeps the first guess running while the
  // others queue behind it.
  auto security = Make({{"prometheus", BcryptHash("secret", 11)}, {"ops", BcryptHash("other", 4)}});
  ASSERT_TRUE(security);
  Logins logins(*security);
  for (const char* authorization : {"", "Bearer secret", "Basic !!!!", "Basic cHJvbWV0aGV1cw=="}) {
    logins.Add(authorization);
    std::optional<Response> answer = logins.Check().front();
    ASSERT_TRUE(answer) << authorization;
    EXPECT_EQ(answer->status, 401u) << authorization;
    EXPECT_EQ(answer->Header("WWW-Authenticate"), "Basic realm=\"mailgauge\"");
  }
  logins.Add(BasicAuthorization("prometheus", "secret"));
  EXPECT_FALSE(logins.Check().front());

  // One peer guesses six times at once: four checks wait, two are told to
  // come back later. Another peer still gets in.
  for (int i = 0; i < 6; ++i) logins.Add(BasicAuthorization("prometheus", "guess" + std::to_string(i)));
  logins.Add(BasicAuthorization("ops", "other"), "192.0.2.2");
  std::vector<std::optional<Response>> answers = logins.Check();
  EXPECT_FALSE(answers.back());
  answers.pop_back();
  std::vector<unsigned> statuses;
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer);
    statuses.push_back(answer->status);
    if (answer->status == 429) {
      EXPECT_GE(std::stoi(std::string(answer->Header("Retry-After"))), 1);
    }
  }
  EXPECT_EQ(statuses, (std::vector<unsigned>{401, 401, 401, 401, 429, 429}));
}

// The listener cancels a request's coroutine when its client leaves: a login
// waiting behind another is answered then, not when bcrypt gets to it.
TEST(WebSecurityTest, ALoginWhoseClientLeftStopsWaiting) {
  auto security = Make({{"prometheus", BcryptHash("secret", 12)}});  // about 0.2 s a check
  ASSERT_TRUE(security);
  Request first, leaving;
  first.message.set(boost::beast::http::field::authorization, BasicAuthorization("prometheus", "guess1"));
  leaving.message.set(boost::beast::http::field::authorization, BasicAuthorization("prometheus", "guess2"));
  std::vector<std::string> answered;
  asio::io_context io;
  asio::co_spawn(io, security->Authorize(first, asio::ip::make_address("192.0.2.1")),
                 [&](std::exception_ptr, std::optional<Response>) { answered.push_back("first"); });
  asio::cancellation_signal leaves;
  asio::co_spawn(io, security->Authorize(leaving, asio::ip::make_address("192.0.2.2")),
                 asio::bind_cancellation_slot(leaves.slot(), [&](std::exception_ptr failure, std::optional<Response>) {
                   EXPECT_FALSE(failure);
                   answered.push_back("leaving");
                 }));
  // Both wait for bcrypt by the time the timer fires.
  asio::steady_timer timer(io, std::chrono::milliseconds(10));
  timer.async_wait([&](boost::system::error_code) { leaves.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_EQ(answered, (std::vector<std::string>{"leaving", "first"}));
}

// Timing must not tell which users exist: an unknown user's check costs what
// the dearest known user's does, not what the cheapest one's does.
TEST(WebSecurityTest, AnUnknownUserCostsTheDearestRound) {
  auto security = Make({{"aaa", BcryptHash("cheap", 4)}, {"zzz", BcryptHash("dear", 10)}});
  ASSERT_TRUE(security);
  Logins logins(*security);
  // The fastest of three: a loaded machine only ever makes a check slower.
  auto fastest = [&](const std::string& user) {
    Clock::duration best = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      logins.Add(BasicAuthorization(user, "wrong"));
      const auto start = Clock::now();
      EXPECT_EQ(logins.Check().front()->status, 401u);
      best = std::min(best, Clock::now() - start);
    }
    return best;
  };
  const Clock::duration known = fastest("zzz");
  const Clock::duration unknown = fastest("nobody");
  // A cost of 4 is 64 times cheaper than 10.
  EXPECT_GT(unknown, known / 4) << "known " << known.count() << " ns, unknown " << unknown.count() << " ns";
}

}  // namespace
}  // namespace mailgauge::http
