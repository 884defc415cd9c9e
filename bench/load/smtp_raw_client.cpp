// smtp_raw_client: runs the plain probe conversation (greeting, EHLO, MAIL,
// RCPT, DATA, message, QUIT) straight against an SMTP server, as many at a
// time as asked, one new conversation as soon as one ends. With no exporter
// in the path, its rate is the ceiling an exporter's probe rate is set
// against.
//
// With --tls starttls or --tls tls it runs the same conversation over TLS
// (STARTTLS after EHLO and EHLO again inside, or TLS from the first byte)
// with OpenSSL straight on the socket, one client context for the run and
// a full handshake per conversation, verifying the server's chain against
// --ca and its name against the target's address, as a probe does.
//
// Prints one line of key=value figures:
//   conversations errors seconds rate p50_ms p99_ms max_ms [first_error]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "load_util.h"
#include "smtp_session.h"
#include "tls_io.h"

namespace mailgauge::bench {
namespace {

enum class Tls { kNone, kStartTls, kImplicit };

struct Options {
  sockaddr_in target{};
  std::string host;  // the target's address as text: the name a certificate must carry
  Tls tls = Tls::kNone;
  SSL_CTX* context = nullptr;
  int concurrency = 16;
  double duration = 5;
  std::uint64_t count = 0;  // 0: bounded by duration only
  double timeout = 10;
  std::string ehlo = "bench.local";
  std::string mail_from = "a@example.com";
  std::string mail_to = "b@example.com";
};

struct Totals {
  std::uint64_t done = 0;
  std::uint64_t errors = 0;
  double last_done = 0;
  std::string first_error;
  LatencyLog latency;
};

class Worker {
 public:
  Worker(const Options& options, int concurrency, std::uint64_t count, double start)
      : options_(options), concurrency_(concurrency), count_(count), start_(start) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
  }
  ~Worker() { close(epoll_); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Run() {
    const double stop_at = start_ + options_.duration;
    std::vector<epoll_event> events(512);
    double next_sweep = Now() + 0.1;
    for (;;) {
      // Keep `concurrency_` conversations going: a finished or failed one is
      // replaced here, never from inside its own completion.
      while (open_ < concurrency_ && MayStart()) Start();
      if (open_ == 0) break;
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) Ready(events[i].data.fd, events[i].events);
      const double now = Now();
      if (now >= stop_at) stopping_ = true;
      if (now >= next_sweep) {
        Sweep(now);
        next_sweep = now + 0.1;
      }
      // Connections in flight when time is up get the timeout to finish.
      if (stopping_ && now >= stop_at + options_.timeout) break;
    }
    for (std::size_t fd = 0; fd < conns_.size(); ++fd) {
      if (conns_[fd]) Finish(static_cast<int>(fd), "unfinished at the end of the run");
    }
  }

  Totals& totals() { return totals_; }

 private:
  struct Conn {
    explicit Conn(const Options& o) : dialogue(o.ehlo, o.mail_from, o.mail_to, o.tls == Tls::kStartTls) {}

    ClientDialogue dialogue;
    double started = 0;
    bool connected = false;
    bool handshaking = false;
    SslPtr ssl;
    std::string out;
  };

  bool MayStart() const { return !stopping_ && (count_ == 0 || started_ < count_); }

  void Start() {
    if (!MayStart()) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Error(std::string("socket: ") + std::strerror(errno));
      stopping_ = true;  // out of descriptors: no point retrying in a loop
      return;
    }
    ++started_;
    if (static_cast<std::size_t>(fd) >= conns_.size()) conns_.resize(fd * 2 + 1);
    conns_[fd] = std::make_unique<Conn>(options_);
    conns_[fd]->started = Now();
    ++open_;
    if (std::string error = StartConnect(epoll_, fd, options_.target); !error.empty()) Finish(fd, error);
  }

  void Ready(int fd, std::uint32_t events) {
    if (fd >= static_cast<int>(conns_.size()) || !conns_[fd]) return;
    Conn& conn = *conns_[fd];
    if (!conn.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      if (std::string error = ConnectOutcome(fd); !error.empty()) {
        Finish(fd, error);
        return;
      }
      conn.connected = true;
      if (options_.tls == Tls::kImplicit) {
        StartTls(fd);
        return;
      }
    }
    if (conn.handshaking) {
      Handshake(fd);
      return;
    }
    if (events & EPOLLOUT) {
      if (!Flush(fd)) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Receive(fd);
  }

  // A client-side TLS session on the connection, verifying like a probe:
  // chain against the CA, name against the target's address (an IP
  // literal: no SNI).
  void StartTls(int fd) {
    Conn& conn = *conns_[fd];
    conn.ssl.reset(SSL_new(options_.context));
    if (conn.ssl == nullptr || SSL_set_fd(conn.ssl.get(), fd) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(conn.ssl.get()), options_.host.c_str()) != 1) {
      Finish(fd, "cannot set up a TLS session");
      return;
    }
    SSL_set_connect_state(conn.ssl.get());
    conn.handshaking = true;
    Handshake(fd);
  }

  void Handshake(int fd) {
    Conn& conn = *conns_[fd];
    const Io step = HandshakeStep(conn.ssl.get());
    if (step == Io::kDone) {
      conn.handshaking = false;
      if (conn.dialogue.state() == ClientDialogue::State::kStartTls) {
        conn.dialogue.TlsStarted(conn.out);
        Flush(fd);
      } else {
        Watch(fd, false);
      }
      return;
    }
    if (step == Io::kWantRead || step == Io::kWantWrite) {
      Watch(fd, step == Io::kWantWrite);
      return;
    }
    const long verify = SSL_get_verify_result(conn.ssl.get());
    char error[256];
    ERR_error_string_n(ERR_get_error(), error, sizeof error);
    Finish(fd, verify != X509_V_OK ? std::string("tls: ") + X509_verify_cert_error_string(verify)
                                   : std::string("tls handshake: ") + error);
  }

  // Reads what is there: once in the clear (level-triggered epoll), inside
  // TLS until OpenSSL wants more from the socket.
  void Receive(int fd) {
    char buffer[16384];
    while (conns_[fd]) {
      Conn& conn = *conns_[fd];
      std::size_t n = 0;
      switch (ReadSome(fd, conn.ssl.get(), buffer, sizeof buffer, n)) {
        case Io::kDone:
          break;
        case Io::kWantRead:
          return;
        case Io::kWantWrite:
          Watch(fd, true);
          return;
        case Io::kClosed:
          Finish(fd, "connection closed by the server");
          return;
        case Io::kFailed:
          Finish(fd, conn.ssl != nullptr ? std::string("tls read failed")
                                         : std::string("read: ") + std::strerror(errno));
          return;
      }
      const auto state = conn.dialogue.Feed(std::string_view(buffer, n), conn.out);
      if (state == ClientDialogue::State::kDone) {
        Finish(fd, "");
        return;
      }
      if (state == ClientDialogue::State::kFailed) {
        Finish(fd, conn.dialogue.error());
        return;
      }
      if (!Flush(fd)) return;
      if (state == ClientDialogue::State::kStartTls) {
        StartTls(fd);
        return;
      }
      if (conn.ssl == nullptr) return;
    }
  }

  void Watch(int fd, bool want_out) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want_out ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }

  // Writes what is queued; false when the connection was closed.
  bool Flush(int fd) {
    Conn& conn = *conns_[fd];
    if (WriteSome(fd, conn.ssl.get(), conn.out) == Io::kFailed) {
      Finish(fd, conn.ssl != nullptr ? std::string("tls write failed") : std::string("write: ") + std::strerror(errno));
      return false;
    }
    Watch(fd, !conn.out.empty());
    return true;
  }

  void Sweep(double now) {
    for (std::size_t fd = 0; fd < conns_.size(); ++fd) {
      if (conns_[fd] && now - conns_[fd]->started > options_.timeout) {
        Finish(static_cast<int>(fd), "timed out");
      }
    }
  }

  void Finish(int fd, const std::string& error) {
    const double now = Now();
    if (error.empty()) {
      ++totals_.done;
      totals_.last_done = now;
      totals_.latency.Add(now - conns_[fd]->started);
    } else {
      Error(error);
    }
    conns_[fd].reset();
    close(fd);
    --open_;
  }

  void Error(const std::string& error) {
    if (totals_.errors++ == 0) totals_.first_error = error;
  }

  const Options& options_;
  int concurrency_;
  std::uint64_t count_;
  double start_;
  int epoll_;
  int open_ = 0;
  std::uint64_t started_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;
  Totals totals_;
};

int Usage(const std::string& error) {
  return PrintUsage("smtp_raw_client", error,
                    "usage: smtp_raw_client --target 127.0.0.1:PORT [--concurrency 16] [--duration 5]\n"
                    "                       [--count N] [--threads 1] [--timeout 10] [--ehlo NAME]\n"
                    "                       [--tls starttls|tls --ca PEM]\n");
}

}  // namespace
}  // namespace mailgauge::bench

int main(int argc, char** argv) {
  using namespace mailgauge::bench;
  Flags flags(argc, argv,
              {"target", "concurrency", "duration", "count", "threads", "timeout", "ehlo", "tls", "ca", "help"});
  Options options;
  const std::string target = flags.Text("target", "");
  options.concurrency = static_cast<int>(flags.Number("concurrency", 16));
  options.duration = flags.Number("duration", 5);
  const double count = flags.Number("count", 0);
  const int threads = static_cast<int>(flags.Number("threads", 1));
  options.timeout = flags.Number("timeout", 10);
  options.ehlo = flags.Text("ehlo", options.ehlo);
  const std::string tls = flags.Text("tls", "");
  const std::string ca = flags.Text("ca", "");
  if (!flags.error().empty() || flags.Has("help")) return Usage(flags.error());
  if (tls == "starttls") {
    options.tls = Tls::kStartTls;
  } else if (tls == "tls") {
    options.tls = Tls::kImplicit;
  } else if (!tls.empty()) {
    return Usage("--tls wants starttls or tls");
  }
  if ((options.tls == Tls::kNone) != ca.empty()) return Usage("--tls and --ca go together");
  if (std::string error = ParseTarget(target, options.target, options.host); !error.empty()) return Usage(error);
  if (options.concurrency < 1 || options.duration <= 0 || options.duration > 3600 || count < 0 ||
      threads < 1 || threads > options.concurrency || options.timeout <= 0) {
    return Usage("a flag is out of range");
  }
  options.count = static_cast<std::uint64_t>(count);
  if (options.tls != Tls::kNone) {
    options.context = MakeClientContext(ca);
    if (options.context == nullptr) {
      std::fprintf(stderr, "smtp_raw_client: cannot load the CA file %s\n", ca.c_str());
      return 1;
    }
  }
  RaiseFileLimit();
  signal(SIGPIPE, SIG_IGN);

  const double start = Now();
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i) {
    const int share = options.concurrency / threads + (i < options.concurrency % threads ? 1 : 0);
    const std::uint64_t count_share =
        options.count == 0 ? 0 : options.count / threads + (i < static_cast<int>(options.count % threads) ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(options, share, count_share, start));
  }
  std::vector<std::thread> running;
  for (auto& worker : workers) running.emplace_back([&worker] { worker->Run(); });
  for (auto& thread : running) thread.join();

  Totals all;
  double last_done = start;
  for (auto& worker : workers) {
    Totals& t = worker->totals();
    all.done += t.done;
    all.errors += t.errors;
    if (all.first_error.empty()) all.first_error = t.first_error;
    last_done = std::max(last_done, t.last_done);
    all.latency.Merge(t.latency);
  }
  const double seconds = last_done - start;
  std::printf("conversations=%llu errors=%llu seconds=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f",
              static_cast<unsigned long long>(all.done), static_cast<unsigned long long>(all.errors),
              seconds, seconds > 0 ? static_cast<double>(all.done) / seconds : 0.0,
              all.latency.Percentile(50) * 1000, all.latency.Percentile(99) * 1000, all.latency.Max() * 1000);
  std::printf(" self_cpu_s=%.2f", SelfCpuSeconds());
  if (!all.first_error.empty()) std::printf(" first_error=\"%s\"", all.first_error.c_str());
  std::printf("\n");
  return all.done > 0 ? 0 : 1;
}
