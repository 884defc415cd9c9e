// The real binary behind a web configuration with bcrypt logins, flooded with
// wrong logins from one address, each connection closed as soon as its
// request is out. The scraper, logging in from another address with a
// password the server has not checked before, must still be answered within
// a second: right after a burst of 200, and while 20 a second keep coming.
//
// The hashes cost 8 (about 25 ms a round): if the stranger's checks queued
// without bound, or stayed queued after their clients left, the burst alone
// would keep the scraper waiting for seconds. bcrypt runs in the system's
// crypt library, so a sanitizer build pays the same for it.
//
// Prints the scraper's waits and the descriptors the burst left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/logins.h"
#include "integration/mailgauge_process.h"

namespace mailgauge::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned kCost = 8;
constexpr int kScrapers = 4;  // one user per uncached login the test makes
constexpr const char* kStranger = "127.0.0.2";
constexpr const char* kScraper = "127.0.0.3";

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string LoginRequest(const std::string& user, const std::string& password) {
  return "GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicAuthorization(user, password) +
         "\r\nConnection: close\r\n\r\n";
}

// A blocking connection from `source` (a 127.0.0.x address) to the server.
class Client {
 public:
  Client(std::uint16_t port, const char* source) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Close();
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& bytes) {
    if (fd_ >= 0) ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // The status code of the answer, 0 when none came within `limit`.
  int Status(Clock::duration limit) {
    std::string all;
    for (auto until = Clock::now() + limit; fd_ >= 0 && Clock::now() < until && all.size() < 12;) {
      pollfd state{fd_, POLLIN, 0};
      if (::poll(&state, 1, 20) != 1) continue;
      char chunk[512];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      all.append(chunk, static_cast<std::size_t>(n));
    }
    return all.size() >= 12 && all.starts_with("HTTP/1.1 ") ? std::stoi(all.substr(9, 3)) : 0;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class LoginFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
    std::string users = "basic_auth_users:\n";
    for (int i = 0; i < kScrapers; ++i) {
      users += "  scraper" + std::to_string(i) + ": " + BcryptHash(Password(i), kCost) + "\n";
    }
    const std::string web = process_.WriteFile("web.yml", users);
    ASSERT_TRUE(process_.Serve("web_config_file: " + web + "\nmodules:\n  default:\n    prober: smtp\n"))
        << process_.Stderr();
  }

  void TearDown() override {
    if (process_.pid() > 0 && !process_.Wait(0s)) {
      EXPECT_EQ(process_.Terminate(30s), 0);
    }
  }

  static std::string Password(int scraper) { return "scrape-secret-" + std::to_string(scraper); }

  // A wrong login from the stranger, left at once.
  void WrongLogin(int n) {
    Client stranger(process_.port(), kStranger);
    stranger.Send(LoginRequest("scraper0", "guess-" + std::to_string(n)));
  }

  // The scraper's first login as `scraper`: how long until its answer came;
  // its status is checked.
  Clock::duration FreshLogin(int scraper) {
    const auto start = Clock::now();
    Client client(process_.port(), kScraper);
    client.Send(LoginRequest("scraper" + std::to_string(scraper), Password(scraper)));
    EXPECT_EQ(client.Status(30s), 200) << "scraper" << scraper;
    return Clock::now() - start;
  }

  MailgaugeProcess process_;
};

TEST_F(LoginFlood, WrongLoginsFromOneAddressDoNotHoldUpTheScraper) {
  // Well above the five rounds (a stranger's share and the scraper's own)
  // that the scraper may wait for, well below the seconds the whole burst
  // would take.
  constexpr auto kPromptly = 1s;
  // Requests without a login cost no check; they have each event loop set
  // up what it keeps, which belongs to the baseline.
  for (int i = 0; i < 4; ++i) {
    Client warm_up(process_.port(), kScraper);
    warm_up.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(warm_up.Status(10s), 401);
  }
  const ProcessFigures before = process_.Measure();

  // 200 in about a second.
  const auto burst = Clock::now();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_until(burst + i * 5ms);
    WrongLogin(i);
  }
  const Clock::duration after_burst = FreshLogin(0);
  std::printf("login flood: scraper answered %.0f ms after a burst of 200 (%.0f ms long)\n", Millis(after_burst),
              Millis(Clock::now() - burst - after_burst));
  EXPECT_LT(after_burst, kPromptly);

  // The checks of the clients that left were dropped with them: their
  // descriptors come back at once, not when bcrypt reaches them.
  ProcessFigures now = process_.Measure();
  for (auto until = Clock::now() + 2s; now.descriptors > before.descriptors + 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    now = process_.Measure();
  }
  std::printf("login flood: descriptors %d before, %d after the burst\n", before.descriptors, now.descriptors);
  EXPECT_LE(now.descriptors, before.descriptors + 2);

  // 20 a second, while the scraper logs in afresh three times.
  std::atomic<bool> flooding{true};
  std::thread stream([&] {
    const auto from = Clock::now();
    for (int i = 0; flooding; ++i) {
      std::this_thread::sleep_until(from + i * 50ms);
      WrongLogin(1000 + i);
    }
  });
  for (int scraper = 1; scraper < kScrapers; ++scraper) {
    std::this_thread::sleep_for(700ms);
    const Clock::duration waited = FreshLogin(scraper);
    std::printf("login flood: scraper answered %.0f ms into a stream of 20 a second\n", Millis(waited));
    EXPECT_LT(waited, kPromptly) << "scraper" << scraper;
  }
  flooding = false;
  stream.join();
}

}  // namespace
}  // namespace mailgauge::testing
