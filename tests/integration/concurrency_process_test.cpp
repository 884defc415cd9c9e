// A wave of 1,000 probe requests at once against two slow loopback SMTP
// sinks (each greets after one second), half of the probes to each through
// its own module. Every probe must succeed, and every answer must carry the
// address hash of its own target: overlapping probes never report each
// other's values. The process's thread count is watched during the wave and
// must stay small. The figures are printed; nothing here asserts a time.
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "integration/exposition_text.h"
#include "integration/mailgauge_process.h"

namespace mailgauge::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr int kProbes = 1000;

// A minimal SMTP server that accepts every message, greeting each client
// only after `delay`. One thread, one coroutine per connection.
class SlowSink {
 public:
  SlowSink(const std::string& address, std::chrono::milliseconds delay)
      : acceptor_(io_, {asio::ip::make_address(address), 0}), delay_(delay) {
    acceptor_.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SlowSink() {
    io_.stop();
    thread_.join();
  }
  std::string Target() const {
    return acceptor_.local_endpoint().address().to_string() + ":" + std::to_string(acceptor_.local_endpoint().port());
  }
  int messages() const { return messages_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    asio::steady_timer timer(io_, delay_);
    co_await timer.async_wait(kAwait);
    auto say = [&](std::string_view reply) -> asio::awaitable<bool> {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kAwait);
      co_return !ec;
    };
    if (!co_await say("220 sink ESMTP\r\n")) co_return;
    asio::streambuf in;
    bool in_data = false;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(socket, in, in_data ? "\r\n.\r\n" : "\r\n", kAwait);
      if (ec) co_return;
      std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      std::string_view reply = "250 OK\r\n";
      if (in_data) {
        in_data = false;
        ++messages_;
      } else if (line.starts_with("DATA")) {
        in_data = true;
        reply = "354 go ahead\r\n";
      } else if (line.starts_with("QUIT")) {
        co_await say("221 bye\r\n");
        co_return;
      }
      if (!co_await say(reply)) co_return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::chrono::milliseconds delay_;
  std::atomic<int> messages_{0};
  std::thread thread_;
};

double Fnv1aOfMapped(const asio::ip::address_v4& v4) {
  auto b = v4.to_bytes();
  const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, b[0], b[1], b[2], b[3]};
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : mapped) hash = (hash ^ c) * 16777619u;
  return hash;
}

int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

struct Outcome {
  std::atomic<int> answered{0}, succeeded{0}, own_values{0}, failed{0};
};

asio::awaitable<void> ProbeOnce(std::uint16_t port, std::string target, std::string module, double want_hash,
                                Outcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kAwait);
  if (cec) {
    ++outcome.failed;
    co_return;
  }
  bhttp::request<bhttp::string_body> request{bhttp::verb::get, "/probe?module=" + module + "&target=" + target, 11};
  request.set(bhttp::field::host, "127.0.0.1");
  auto [wec, wn] = co_await bhttp::async_write(socket, request, kAwait);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  auto [rec, rn] = co_await bhttp::async_read(socket, buffer, response, kAwait);
  if (wec || rec || response.result_int() != 200) {
    ++outcome.failed;
    co_return;
  }
  ++outcome.answered;
  auto samples = ParseSamples(response.body());
  if (samples["probe_success"] == 1) ++outcome.succeeded;
  if (samples["probe_ip_addr_hash"] == want_hash) ++outcome.own_values;
}

TEST(Concurrency, AThousandSlowProbesAtOnceAllSucceedWithFewThreads) {
  if (auto why = ProcessTestsSkipReason(); !why.empty()) GTEST_SKIP() << why;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4 * kProbes) GTEST_SKIP() << "needs " << 4 * kProbes << " open files";

  SlowSink first("127.0.0.1", 1000ms), second("127.0.0.2", 1000ms);
  std::uint16_t port = FreePort();
  MailgaugeProcess p;
  std::string module = "    prober: smtp\n    timeout: 20s\n    smtp:\n      ehlo: wave\n"
                       "      mail_from: a@example.org\n      mail_to: b@example.org\n";
  p.WriteDefaultConfig("address: 127.0.0.1\nport: " + std::to_string(port) + "\nlog:\n  level: warn\n" +
                       "modules:\n  first:\n" + module + "  second:\n" + module);
  p.Start({});
  ASSERT_TRUE(p.WaitListening(port)) << p.Stderr();
  // unshare and sh exec each other in turn: the child is mailgauge itself.
  pid_t pid = p.pid();
  ASSERT_GT(pid, 0);
  int threads_before = ThreadsOf(pid);

  Outcome outcome;
  asio::io_context client;
  double first_hash = Fnv1aOfMapped(asio::ip::make_address_v4("127.0.0.1"));
  double second_hash = Fnv1aOfMapped(asio::ip::make_address_v4("127.0.0.2"));
  for (int i = 0; i < kProbes; ++i) {
    bool even = i % 2 == 0;
    asio::co_spawn(client,
                   ProbeOnce(port, even ? first.Target() : second.Target(), even ? "first" : "second",
                             even ? first_hash : second_hash, outcome),
                   asio::detached);
  }
  std::atomic<bool> done{false};
  int peak_threads = threads_before;
  std::thread watcher([&] {
    while (!done) {
      peak_threads = std::max(peak_threads, ThreadsOf(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  auto started = std::chrono::steady_clock::now();
  client.run();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  done = true;
  watcher.join();

  std::printf("probes=%d answered=%d succeeded=%d own_values=%d failed=%d seconds=%.2f "
              "threads_before=%d peak_threads=%d cores=%u sink_messages=%d\n",
              kProbes, outcome.answered.load(), outcome.succeeded.load(), outcome.own_values.load(),
              outcome.failed.load(), elapsed.count(), threads_before, peak_threads,
              std::thread::hardware_concurrency(), first.messages() + second.messages());
  EXPECT_EQ(outcome.answered, kProbes);
  EXPECT_EQ(outcome.succeeded, kProbes);
  EXPECT_EQ(outcome.own_values, kProbes);
  // One I/O thread per core, nothing per request.
  EXPECT_LE(peak_threads, static_cast<int>(std::thread::hardware_concurrency()) + 4);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace mailgauge::testing
