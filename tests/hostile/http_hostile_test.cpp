// The real binary attacked by hostile HTTP clients: idle floods beyond the
// descriptor limit, clients that stop reading, slow and unfinished heads,
// pipelining then leaving, half-closed clients and requests with ambiguous
// framing. During each attack /healthz must keep answering; afterwards the
// process must hold about the descriptors and memory it held before.
//
// The server's open-files limit is lowered after its start (prlimit), so a
// flood "near the limit" takes a few hundred connections, not tens of
// thousands. The head and idle time limits themselves (60 s, 90 s) are
// proven by the listener's own tests with short limits; here the attacks are
// short and real.
//
// Prints one line of figures per attack: descriptors and resident memory
// before, during and after, and the /healthz latency while it ran.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/smtp_server_process.h"
#include "integration/mailgauge_process.h"

namespace mailgauge::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed memory in quarantine: resident memory
// is printed but not checked.
constexpr bool kMemoryReturns = false;
#else
constexpr bool kMemoryReturns = true;
#endif

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A plain blocking loopback connection; the attacks need hundreds of them.
class Raw {
 public:
  // A `receive_buffer` of some bytes makes a client that reads nothing hold
  // up the server's writes soon.
  explicit Raw(std::uint16_t port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Close();
  }
  ~Raw() { Close(); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void ShutdownSend() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the server closes, or until `limit` passes.
  std::string ReadAll(Clock::duration limit = 10s) {
    std::string all;
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd state{fd_, POLLIN, 0};
      if (::poll(&state, 1, 50) != 1) continue;
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A mail server that takes connections and never says a word, so a probe
// against it lasts until its deadline or its cancellation. Records how long
// each connection stayed open.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Takes the next connection and waits until the prober closes it; the
  // time it stayed open after `from`, or nothing after `limit`.
  std::optional<Clock::duration> ClosedAfter(Clock::time_point from, Clock::duration limit) {
    pollfd listening{fd_, POLLIN, 0};
    if (::poll(&listening, 1, 10000) != 1) return std::nullopt;
    int conn = ::accept(fd_, nullptr, nullptr);
    auto until = Clock::now() + limit;
    std::optional<Clock::duration> closed;
    while (Clock::now() < until) {
      pollfd state{conn, POLLIN, 0};
      char byte;
      if (::poll(&state, 1, 20) == 1 && ::recv(conn, &byte, 1, 0) <= 0) {
        closed = Clock::now() - from;
        break;
      }
    }
    ::close(conn);
    return closed;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

struct Latency {
  double median_ms = 0;
  double max_ms = 0;
  int failed = 0;
};

// /healthz asked `count` times in a row, each on a new connection, as a
// monitoring system would; an answer later than 5 s counts as failed.
Latency SampleHealthz(std::uint16_t port, int count = 10) {
  std::vector<double> took;
  Latency out;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    Raw client(port);
    client.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer = client.ReadAll(5s);
    took.push_back(Millis(Clock::now() - start));
    if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) ++out.failed;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(took.begin(), took.end());
  out.median_ms = took[took.size() / 2];
  out.max_ms = took.back();
  return out;
}

class HostileHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
    // The attacks open a few thousand connections from this process.
    RaiseOpenFilesLimit();
    ASSERT_TRUE(process_.Serve("log:\n  level: info\nmodules:\n"
                               "  default:\n    prober: smtp\n    timeout: 60s\n"
                               "  quick:\n    prober: smtp\n    timeout: 5s\n    smtp:\n      ehlo: probe.test\n"
                               "      mail_from: probe@example.org\n      mail_to: postmaster@example.org\n"))
        << process_.Stderr();
    port_ = process_.port();
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "exporter's standard error:\n%s\n", process_.Stderr().c_str());
    if (process_.pid() > 0 && !process_.Wait(0s)) {
      EXPECT_EQ(process_.Terminate(30s), 0);
    }
  }

  void LimitDescriptors(rlim_t limit) {
    rlimit files{limit, limit};
    ASSERT_EQ(prlimit(process_.pid(), RLIMIT_NOFILE, &files, nullptr), 0) << std::strerror(errno);
  }

  // Runs one attack: `attack` puts it in place, /healthz is sampled while it
  // holds, `leave` ends it; then the descriptors and memory are given a few
  // seconds to come back. Prints the figures and checks them.
  void Attack(const std::string& name, const std::function<void()>& attack, const std::function<void()>& leave,
              long rss_slack_kb = 8 * 1024) {
    SampleHealthz(port_, 1);  // the first answer's one-time allocations belong to the baseline
    ProcessFigures before = process_.Measure();
    attack();
    // The attack is in place once the server has taken in what it sent.
    ProcessFigures during = process_.Measure();
    for (int steady = 0, i = 0; steady < 3 && i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      ProcessFigures now = process_.Measure();
      steady = now.descriptors == during.descriptors ? steady + 1 : 0;
      during = now;
    }
    Latency healthz = SampleHealthz(port_);
    leave();
    ProcessFigures after;
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      after = process_.Measure();
      if (after.descriptors <= before.descriptors + 2 &&
          (!kMemoryReturns || after.rss_kb <= before.rss_kb + rss_slack_kb)) {
        break;
      }
    }
    std::printf(
        "hostile http %-28s descriptors %4d -> %4d -> %4d   RSS kB %6ld -> %6ld -> %6ld   "
        "/healthz during: median %.1f ms, max %.1f ms, %d failed\n",
        name.c_str(), before.descriptors, during.descriptors, after.descriptors, before.rss_kb, during.rss_kb,
        after.rss_kb, healthz.median_ms, healthz.max_ms, healthz.failed);
    std::fflush(stdout);
    EXPECT_EQ(healthz.failed, 0) << name;
    EXPECT_LT(healthz.max_ms, 5000) << name;  // generous: the figure is printed above
    EXPECT_LE(after.descriptors, before.descriptors + 2) << name;
    if (kMemoryReturns) {
      EXPECT_LE(after.rss_kb, before.rss_kb + rss_slack_kb) << name;
    }
  }

  std::uint16_t port_ = 0;
  MailgaugeProcess process_;
};

// Three times more idle connections than the server may open descriptors:
// the oldest idle ones make room, and /healthz still gets in.
TEST_F(HostileHttp, IdleFloodBeyondTheDescriptorLimit) {
  LimitDescriptors(512);
  std::vector<std::unique_ptr<Raw>> flood;
  Attack(
      "idle flood (1500, limit 512)",
      [&] {
        for (int i = 0; i < 1500; ++i) flood.push_back(std::make_unique<Raw>(port_));
        std::this_thread::sleep_for(300ms);
      },
      [&] { flood.clear(); });
}

// Clients that pipeline requests for the landing page and never read the
// answers, close to the descriptor limit: connections whose answers are
// stuck make room, so /healthz still gets in.
TEST_F(HostileHttp, ClientsThatStopReadingNearTheDescriptorLimit) {
  LimitDescriptors(64);
  std::vector<std::unique_ptr<Raw>> stalled;
  std::string requests;
  for (int i = 0; i < 1000; ++i) requests += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  Attack(
      "clients that stop reading (50, limit 64)",
      [&] {
        for (int i = 0; i < 50; ++i) {
          stalled.push_back(std::make_unique<Raw>(port_, 4096));
          stalled.back()->Send(requests);
          std::this_thread::sleep_for(20ms);  // stuck before the next one comes, so none is taken for idle
        }
        std::this_thread::sleep_for(1500ms);  // the answers are stuck by now
      },
      [&] { stalled.clear(); });
}

// Heads that trickle in a byte at a time from hundreds of connections.
TEST_F(HostileHttp, SlowHeads) {
  LimitDescriptors(512);
  std::vector<std::unique_ptr<Raw>> slow;
  std::atomic<bool> dripping{true};
  std::thread drip;
  Attack(
      "slow heads (300)",
      [&] {
        for (int i = 0; i < 300; ++i) {
          slow.push_back(std::make_unique<Raw>(port_));
          slow.back()->Send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        }
        drip = std::thread([&] {
          while (dripping) {
            for (auto& c : slow) c->Send("a");
            std::this_thread::sleep_for(100ms);
          }
        });
      },
      [&] {
        dripping = false;
        drip.join();
        slow.clear();
      });
}

// A thousand connections each holding a 63 KB head that never ends: the
// memory they pinned goes back to the system once they leave.
TEST_F(HostileHttp, UnfinishedLargeHeads) {
  LimitDescriptors(4096);
  std::vector<std::unique_ptr<Raw>> heads;
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(63 * 1024, 'p');
  Attack(
      "unfinished 63 KB heads (1000)",
      [&] {
        for (int i = 0; i < 1000; ++i) {
          heads.push_back(std::make_unique<Raw>(port_));
          heads.back()->Send(head);
        }
        std::this_thread::sleep_for(500ms);
      },
      [&] { heads.clear(); }, 16 * 1024);
}

// A probe request with the next request pipelined behind it, then the
// client leaves: the probe stops at once instead of running for its 60 s.
// And a SIGTERM with such a probe in flight ends the process after the
// grace period, not after the probe's deadline.
TEST_F(HostileHttp, PipeliningThenLeavingOrSigterm) {
  SilentServer silent;
  // The second request follows while the probe runs, as a client that
  // pipelines its next scrape would send it.
  auto send_requests = [&](Raw& client) {
    client.Send("GET /probe?target=" + silent.Target() + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    client.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(200ms);
  };
  std::optional<Clock::duration> cancelled_after;
  Attack(
      "pipelining then leaving",
      [&] {
        Raw client(port_);
        send_requests(client);
        client.Close();
        cancelled_after = silent.ClosedAfter(Clock::now(), 20s);
      },
      [] {});
  if (cancelled_after) {
    std::printf("hostile http pipelining then leaving: probe ended %.0f ms after the client left (module timeout 60 s)\n",
                Millis(*cancelled_after));
    EXPECT_LT(*cancelled_after, 10s);
  } else {
    ADD_FAILURE() << "the probe ran on for 20 s after its client left";
  }

  Raw client(port_);
  send_requests(client);
  auto signalled = Clock::now();
  process_.Signal(SIGTERM);
  std::optional<int> status = process_.Wait(40s);
  double took = Millis(Clock::now() - signalled);
  std::printf("hostile http SIGTERM with a pipelined probe in flight: exited after %.0f ms (grace 5 s, module 60 s)\n",
              took);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 20000);
}

// A client that shuts down its sending side after its request still gets
// the probe's real answer, after an interim 100.
TEST_F(HostileHttp, HalfClosedClientGetsTheAnswer) {
  SmtpServerProcess::Options options;
  options.greeting_delay_seconds = 1;
  SmtpServerProcess smtp(options);
  ASSERT_TRUE(smtp.Start().ok());
  std::string all;
  Attack(
      "half-closed client",
      [&] {
        Raw client(port_);
        client.Send("GET /probe?module=quick&target=" + smtp.Target() + " HTTP/1.1\r\nHost: x\r\n\r\n");
        client.ShutdownSend();
        all = client.ReadAll(20s);
      },
      [] {});
  EXPECT_TRUE(all.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << all.substr(0, 200);
  EXPECT_NE(all.find("\nprobe_success 1\n"), std::string::npos) << all;
}

// Requests a proxy could frame differently: each refused and closed, and
// what was smuggled behind it never served.
TEST_F(HostileHttp, AmbiguousFraming) {
  std::vector<std::string> answers;
  const char* heads[] = {
      "GET /healthz HTTP/1.1\r\n\r\n",
      "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
      "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "POST /healthz HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  Attack(
      "ambiguous framing",
      [&] {
        for (const char* head : heads) {
          Raw client(port_);
          client.Send(std::string(head) + "GET /config HTTP/1.1\r\nHost: x\r\n\r\n");
          answers.push_back(client.ReadAll());
        }
      },
      [] {});
  for (std::size_t i = 0; i < answers.size(); ++i) {
    bool refused = answers[i].starts_with("HTTP/1.1 400 ") || answers[i].starts_with("HTTP/1.1 501 ");
    EXPECT_TRUE(refused) << heads[i] << " -> " << answers[i].substr(0, 80);
    EXPECT_EQ(answers[i].find("HTTP/1.1 200"), std::string::npos) << heads[i];
  }
}

}  // namespace
}  // namespace mailgauge::testing
