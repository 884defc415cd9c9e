// A wave of 1,000 probe requests at once against two slow loopback SMTP
// sinks (each greets after one second), half of the probes to each through
// its own module. Every probe must succeed, and every answer must carry the
// address hash of its own target: overlapping probes never report each
// other's values. The process's thread count is watched during the wave and
// must stay small. A second wave mixes probes with metrics scrapes, the
// configuration page and log lines that rotate the log file many times over.
// The figures are printed; nothing here asserts a time. Under
// ThreadSanitizer these waves are its race search through the whole program.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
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
#include "integration/http_get.h"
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
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  if (RaiseOpenFilesLimit() < 4 * kProbes) GTEST_SKIP() << "needs " << 4 * kProbes << " open files";

  SlowSink first("127.0.0.1", 1000ms), second("127.0.0.2", 1000ms);
  MailgaugeProcess p;
  std::string module = "    prober: smtp\n    timeout: 20s\n    smtp:\n      ehlo: wave\n"
                       "      mail_from: a@example.org\n      mail_to: b@example.org\n";
  ASSERT_TRUE(p.Serve("log:\n  level: warn\nmodules:\n  first:\n" + module + "  second:\n" + module))
      << p.Stderr();
  const std::uint16_t port = p.port();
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

  EXPECT_EQ(p.Terminate(), 0);
}

// The threads of a mailgauge started with only the first `cpus` of the
// processors this test may use (a child inherits its parent thread's
// affinity), once it serves.
int ThreadsWhenStartedOn(const cpu_set_t& allowed, int cpus) {
  cpu_set_t some;
  CPU_ZERO(&some);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof some, &some) != 0) return -1;
  MailgaugeProcess p;
  const bool served = p.Serve("log:\n  level: warn\n");
  sched_setaffinity(0, sizeof allowed, &allowed);
  if (!served) return -1;
  // The port takes connections from the moment it listens, before the other
  // loops' threads are made; an answer comes only once they are.
  if (Fetch(p.port(), "/healthz").status != 200) return -1;
  const int threads = ThreadsOf(p.pid());
  return p.Terminate() == 0 ? threads : -1;
}

TEST(Concurrency, OneEventLoopPerProcessorItMayRunOn) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two processors";
  // As under taskset or a cpuset: one processor more, more loop threads. (A
  // sanitizer's runtime starts a thread of its own at a moment of its
  // choosing, so the counts are not compared exactly.)
  const int on_one = ThreadsWhenStartedOn(allowed, 1);
  const int on_two = ThreadsWhenStartedOn(allowed, 2);
  ASSERT_GT(on_one, 0);
  EXPECT_GT(on_two, on_one);
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string content_type;
  std::string body;
};

// One GET on a connection of its own; `done` gets the answer.
asio::awaitable<void> Get(std::uint16_t port, std::string target, std::string accept, std::string accept_encoding,
                          std::function<void(const Answer&)> done) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  Answer answer;
  auto [cec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kAwait);
  if (!cec) {
    bhttp::request<bhttp::string_body> request{bhttp::verb::get, target, 11};
    request.set(bhttp::field::host, "127.0.0.1");
    if (!accept.empty()) request.set(bhttp::field::accept, accept);
    if (!accept_encoding.empty()) request.set(bhttp::field::accept_encoding, accept_encoding);
    auto [wec, wn] = co_await bhttp::async_write(socket, request, kAwait);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> response;
    auto [rec, rn] = co_await bhttp::async_read(socket, buffer, response, kAwait);
    if (!wec && !rec) {
      answer.status = response.result_int();
      answer.content_type = std::string(response[bhttp::field::content_type]);
      answer.body = std::move(response.body());
    }
  }
  done(answer);
}

TEST(Concurrency, ProbesScrapesAndARotatingLogAtOnce) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  constexpr int kWaveProbes = 300, kScrapes = 150, kPages = 50, kUnknown = 300;
  constexpr int kRequests = kWaveProbes + kScrapes + kPages + kUnknown;
  if (RaiseOpenFilesLimit() < 4 * kRequests) GTEST_SKIP() << "needs " << 4 * kRequests << " open files";

  SlowSink sink("127.0.0.1", 200ms);
  MailgaugeProcess p;
  // A log file of 2 KB holds about twenty lines: the unknown-module warnings
  // rotate it dozens of times while the probes and scrapes run.
  ASSERT_TRUE(p.Serve("log:\n  level: info\n  max_size: 2KB\n"
                      "modules:\n  sink:\n    prober: smtp\n    timeout: 20s\n    smtp:\n      ehlo: wave\n"
                      "      mail_from: a@example.org\n      mail_to: b@example.org\n"))
      << p.Stderr();
  const std::uint16_t port = p.port();

  enum class Kind { kProbe, kScrape, kPage, kUnknownModule };
  std::vector<Kind> kinds;
  kinds.insert(kinds.end(), kWaveProbes, Kind::kProbe);
  kinds.insert(kinds.end(), kScrapes, Kind::kScrape);
  kinds.insert(kinds.end(), kPages, Kind::kPage);
  kinds.insert(kinds.end(), kUnknown, Kind::kUnknownModule);
  // Mixed, so that every kind is in flight at once.
  std::shuffle(kinds.begin(), kinds.end(), std::mt19937(7));

  std::map<std::string, int> counts;  // good and wrong answers by kind; one client thread
  auto expect = [&counts](std::string kind, std::function<bool(const Answer&)> good) {
    return [&counts, kind, good](const Answer& a) { ++counts[good(a) ? kind : kind + " wrong"]; };
  };
  static const char* kAccepts[] = {
      "", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"};
  asio::io_context client;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    switch (kinds[i]) {
      case Kind::kProbe:
        asio::co_spawn(client,
                       Get(port, "/probe?module=sink&target=" + sink.Target(), "", "",
                           expect("probe", [](const Answer& a) {
                             return a.status == 200 && ParseSamples(a.body)["probe_success"] == 1;
                           })),
                       asio::detached);
        break;
      case Kind::kScrape:
        asio::co_spawn(client,
                       Get(port, "/metrics", kAccepts[i % 2], i % 3 == 0 ? "gzip" : "",
                           expect("scrape", [protobuf = i % 2 == 1](const Answer& a) {
                             return a.status == 200 && !a.body.empty() &&
                                    a.content_type.starts_with(protobuf ? "application/vnd.google.protobuf"
                                                                        : "text/plain");
                           })),
                       asio::detached);
        break;
      case Kind::kPage:
        asio::co_spawn(client,
                       Get(port, "/config", "", "",
                           expect("page", [](const Answer& a) {
                             return a.status == 200 && a.body.find("sink") != std::string::npos;
                           })),
                       asio::detached);
        break;
      case Kind::kUnknownModule:
        asio::co_spawn(client,
                       Get(port, "/probe?module=nope" + std::to_string(i) + "&target=x", "", "",
                           expect("unknown", [](const Answer& a) { return a.status == 400; })),
                       asio::detached);
        break;
    }
  }
  auto started = std::chrono::steady_clock::now();
  client.run();
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(p.Terminate(), 0);

  // Every surviving log line is whole: rotation under load neither cuts nor
  // interleaves lines.
  const std::regex line_form(R"(\[(debug|info|warn|warning|error)\] \S+  \[\S+:\d+\]:  .*)",
                             std::regex::icase);
  int files = 0, lines = 0, broken = 0;
  for (const auto& entry : std::filesystem::directory_iterator(p.root() + "/log")) {
    ++files;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      ++lines;
      if (!std::regex_match(line, line_form)) {
        if (++broken <= 3) ADD_FAILURE() << entry.path() << ": " << line;
      }
    }
  }
  std::printf("probes=%d scrapes=%d pages=%d unknown=%d seconds=%.2f log_files=%d log_lines=%d\n", kWaveProbes,
              kScrapes, kPages, kUnknown, elapsed.count(), files, lines);
  EXPECT_EQ(counts["probe"], kWaveProbes);
  EXPECT_EQ(counts["scrape"], kScrapes);
  EXPECT_EQ(counts["page"], kPages);
  EXPECT_EQ(counts["unknown"], kUnknown);
  EXPECT_EQ(files, 5) << "the log file and its four backups";
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(p.Stderr().find("Sanitizer"), std::string::npos) << p.Stderr();
}

}  // namespace
}  // namespace mailgauge::testing
