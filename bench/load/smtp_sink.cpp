// smtp_sink: a fast loopback SMTP server that accepts every message and
// keeps nothing. One epoll loop per thread (SO_REUSEPORT spreads the
// connections), non-blocking sockets, an optional greeting delay kept per
// connection in a deadline queue (no thread ever sleeps), and counters that
// a control port reports.
//
// With --cert and --key the sink also speaks TLS (OpenSSL straight on the
// non-blocking socket): --starttls-port offers STARTTLS after EHLO, and
// --tls-port runs the handshake first and greets inside TLS. The greeting
// delay counts from the accept; the handshake runs at once, as a real
// server's would, and the greeting follows whichever ends later.
//
// Control port: connect, send one line, read one line back.
//   stats        open=… peak_open=… accepted=… greeted=… messages=… quits=…
//                rejected=… aborted=… accept_errors=… handshakes=…
//                tls_errors=… delay_ms=…
//   reset        the same line, then zero the counters (peak_open = open)
//   delay <ms>   set the greeting delay for connections accepted from now on
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "load_util.h"
#include "smtp_session.h"
#include "tls_io.h"

namespace mailgauge::bench {
namespace {

struct Counters {
  std::atomic<std::int64_t> open{0};
  std::atomic<std::int64_t> peak_open{0};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> greeted{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> quits{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> aborted{0};
  std::atomic<std::uint64_t> accept_errors{0};
  std::atomic<std::uint64_t> handshakes{0};
  std::atomic<std::uint64_t> tls_errors{0};
  std::atomic<std::int64_t> delay_ms{0};

  std::string Line() const {
    char text[512];
    std::snprintf(text, sizeof text,
                  "open=%lld peak_open=%lld accepted=%llu greeted=%llu messages=%llu quits=%llu "
                  "rejected=%llu aborted=%llu accept_errors=%llu handshakes=%llu tls_errors=%llu "
                  "delay_ms=%lld\n",
                  static_cast<long long>(open.load()), static_cast<long long>(peak_open.load()),
                  static_cast<unsigned long long>(accepted.load()),
                  static_cast<unsigned long long>(greeted.load()),
                  static_cast<unsigned long long>(messages.load()),
                  static_cast<unsigned long long>(quits.load()),
                  static_cast<unsigned long long>(rejected.load()),
                  static_cast<unsigned long long>(aborted.load()),
                  static_cast<unsigned long long>(accept_errors.load()),
                  static_cast<unsigned long long>(handshakes.load()),
                  static_cast<unsigned long long>(tls_errors.load()),
                  static_cast<long long>(delay_ms.load()));
    return text;
  }

  void Reset() {
    peak_open = open.load();
    for (auto* counter :
         {&accepted, &greeted, &messages, &quits, &rejected, &aborted, &accept_errors, &handshakes, &tls_errors}) {
      *counter = 0;
    }
  }
};

Counters counters;
std::atomic<bool> stopping{false};

int Listen(const std::string& address, std::uint16_t port, bool reuse_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 65535) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

enum class Mode { kPlain, kStartTls, kTls };

struct Listener {
  int fd;
  Mode mode;
};

// Tags in epoll data: descriptors of connections are stored as themselves;
// the loop's own descriptors are recognised by comparison.
class Loop {
 public:
  Loop(std::vector<Listener> listeners, int control, int wake, SSL_CTX* tls)
      : listeners_(std::move(listeners)), control_(control), wake_(wake), tls_(tls) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const Listener& listener : listeners_) Watch(listener.fd, EPOLLIN);
    if (control_ >= 0) Watch(control_, EPOLLIN);
    Watch(wake_, EPOLLIN);
  }

  void Run() {
    std::vector<epoll_event> events(1024);
    while (!stopping.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), Timeout());
      if (n < 0 && errno != EINTR) {
        std::perror("smtp_sink: epoll_wait");
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == control_) {
          Control();
        } else if (fd == wake_) {
          return;
        } else if (const Listener* listener = ListenerOf(fd)) {
          Accept(*listener);
        } else {
          Ready(fd, events[i].events);
        }
      }
      GreetDue();
    }
  }

 private:
  struct Conn {
    explicit Conn(bool offer_starttls) : session(offer_starttls) {}

    std::uint64_t id = 0;
    bool greeted = false;
    bool greet_due = false;  // the greeting delay is over
    bool closing = false;
    bool want_out = false;
    bool start_tls = false;  // STARTTLS accepted: hand over to TLS once `out` is sent
    bool handshaking = false;
    SslPtr ssl;
    SinkSession session;
    std::string early;  // bytes that came before the greeting
    std::string out;
  };

  struct Pending {
    double due;
    int fd;
    std::uint64_t id;
  };

  const Listener* ListenerOf(int fd) const {
    for (const Listener& listener : listeners_) {
      if (listener.fd == fd) return &listener;
    }
    return nullptr;
  }

  void Watch(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  void WantOut(int fd, bool want_out) {
    Conn& conn = *conns_[fd];
    if (want_out == conn.want_out) return;
    conn.want_out = want_out;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want_out ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
  }

  int Timeout() const {
    if (pending_.empty()) return 500;  // wake now and then to notice a stop
    const double wait = pending_.front().due - Now();
    return wait <= 0 ? 0 : static_cast<int>(std::ceil(wait * 1000));
  }

  void Accept(const Listener& listener) {
    for (int burst = 0; burst < 256; ++burst) {
      const int fd = accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: take the connection with the reserve and
          // drop it, so a level-triggered listener does not spin.
          ++counters.accept_errors;
          close(reserve_);
          const int dropped = accept(listener.fd, nullptr, nullptr);
          if (dropped >= 0) close(dropped);
          reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
        } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
          ++counters.accept_errors;
        }
        return;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (static_cast<std::size_t>(fd) >= conns_.size()) conns_.resize(fd * 2 + 1);
      auto conn = std::make_unique<Conn>(listener.mode == Mode::kStartTls);
      conn->id = ++next_id_;
      ++counters.accepted;
      const std::int64_t open_now = ++counters.open;
      std::int64_t peak = counters.peak_open.load();
      while (open_now > peak && !counters.peak_open.compare_exchange_weak(peak, open_now)) {
      }
      Watch(fd, EPOLLIN | EPOLLRDHUP);
      const std::int64_t delay_ms = counters.delay_ms.load(std::memory_order_relaxed);
      conn->greet_due = delay_ms <= 0;
      conns_[fd] = std::move(conn);
      if (!conns_[fd]->greet_due) {
        pending_.push_back({Now() + static_cast<double>(delay_ms) / 1000.0, fd, conns_[fd]->id});
      }
      if (listener.mode == Mode::kTls) {
        // The client speaks first (ClientHello): wait for it.
        if (!StartTls(fd)) Close(fd);
      } else if (conns_[fd]->greet_due) {
        Greet(fd);
      }
    }
  }

  void GreetDue() {
    if (pending_.empty()) return;
    const double now = Now();
    // Every connection waits the same delay, so deadlines are already in
    // order of arrival; a changed delay only briefly breaks that.
    while (!pending_.empty() && pending_.front().due <= now) {
      const Pending p = pending_.front();
      pending_.pop_front();
      if (p.fd < static_cast<int>(conns_.size()) && conns_[p.fd] && conns_[p.fd]->id == p.id) {
        Conn& conn = *conns_[p.fd];
        conn.greet_due = true;
        if (!conn.handshaking && !conn.greeted) Greet(p.fd);
      }
    }
  }

  void Greet(int fd) {
    Conn& conn = *conns_[fd];
    conn.greeted = true;
    ++counters.greeted;
    conn.out.append(SinkSession::Greeting());
    if (!conn.early.empty()) {
      std::string early;
      early.swap(conn.early);
      Consume(fd, early);
      if (!conns_[fd]) return;
    }
    Flush(fd);
  }

  // A fresh server-side TLS session on the connection; the handshake runs
  // as the client's records arrive.
  bool StartTls(int fd) {
    Conn& conn = *conns_[fd];
    conn.ssl.reset(SSL_new(tls_));
    if (conn.ssl == nullptr || SSL_set_fd(conn.ssl.get(), fd) != 1) {
      ++counters.tls_errors;
      return false;
    }
    SSL_set_accept_state(conn.ssl.get());
    conn.handshaking = true;
    return true;
  }

  void Handshake(int fd) {
    Conn& conn = *conns_[fd];
    const Io step = HandshakeStep(conn.ssl.get());
    if (step == Io::kDone) {
      conn.handshaking = false;
      ++counters.handshakes;
      WantOut(fd, false);
      if (conn.greeted) {
        conn.session.TlsStarted();
      } else if (conn.greet_due) {
        Greet(fd);
        if (!conns_[fd]) return;
      }
      // The client's first records may already sit in OpenSSL's buffer.
      Receive(fd);
      return;
    }
    if (step == Io::kWantRead || step == Io::kWantWrite) {
      WantOut(fd, step == Io::kWantWrite);
      return;
    }
    ++counters.tls_errors;
    Close(fd);
  }

  void Ready(int fd, std::uint32_t events) {
    if (fd >= static_cast<int>(conns_.size()) || !conns_[fd]) return;
    if (conns_[fd]->handshaking) {
      Handshake(fd);
      return;
    }
    if (events & EPOLLOUT) {
      Flush(fd);
      if (!conns_[fd]) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Receive(fd);
  }

  // Reads what the socket has: one read in the clear (the loop is level
  // triggered), inside TLS until OpenSSL wants more from the socket.
  void Receive(int fd) {
    char buffer[16384];
    while (conns_[fd]) {
      Conn& conn = *conns_[fd];
      if (conn.handshaking) {
        Handshake(fd);
        return;
      }
      std::size_t n = 0;
      switch (ReadSome(fd, conn.ssl.get(), buffer, sizeof buffer, n)) {
        case Io::kDone:
          break;
        case Io::kWantRead:
          return;
        case Io::kWantWrite:
          WantOut(fd, true);
          return;
        case Io::kClosed:
        case Io::kFailed:
          Close(fd);
          return;
      }
      Deliver(fd, std::string_view(buffer, n));
      if (conns_[fd] && conns_[fd]->ssl == nullptr) return;
    }
  }

  void Deliver(int fd, std::string_view bytes) {
    Conn& conn = *conns_[fd];
    if (!conn.greeted) {
      conn.early.append(bytes);
      if (conn.early.size() > SinkSession::kMaxLine) Close(fd);
      return;
    }
    Consume(fd, bytes);
    if (conns_[fd]) Flush(fd);
  }

  void Consume(int fd, std::string_view bytes) {
    Conn& conn = *conns_[fd];
    if (conn.closing || conn.start_tls) return;
    const std::uint64_t messages = conn.session.messages();
    const std::uint64_t rejected = conn.session.rejected();
    if (!conn.session.Feed(bytes, conn.out)) conn.closing = true;
    if (conn.session.TakeStartTls()) conn.start_tls = true;
    counters.messages += conn.session.messages() - messages;
    counters.rejected += conn.session.rejected() - rejected;
  }

  void Flush(int fd) {
    Conn& conn = *conns_[fd];
    if (WriteSome(fd, conn.ssl.get(), conn.out) == Io::kFailed) {
      Close(fd);
      return;
    }
    if (conn.out.empty() && conn.closing) {
      Close(fd);
      return;
    }
    if (conn.out.empty() && conn.start_tls) {
      conn.start_tls = false;
      if (!StartTls(fd)) {
        Close(fd);
        return;
      }
      // The client sends its ClientHello once it has read the 220.
      WantOut(fd, false);
      return;
    }
    WantOut(fd, !conn.out.empty());
  }

  void Close(int fd) {
    if (conns_[fd]->session.quit()) {
      ++counters.quits;
    } else {
      ++counters.aborted;
    }
    conns_[fd].reset();
    close(fd);  // also removes it from the epoll set
    --counters.open;
  }

  void Control() {
    const int fd = accept4(control_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The control client writes its one line at once; a short receive
    // timeout keeps a silent client from holding the loop.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    std::string command = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "stats";
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    std::string reply = counters.Line();
    if (command == "reset") {
      counters.Reset();
    } else if (command.rfind("delay ", 0) == 0) {
      char* end = nullptr;
      const long long ms = std::strtoll(command.c_str() + 6, &end, 10);
      if (end && *end == '\0' && ms >= 0) {
        counters.delay_ms = ms;
        reply = counters.Line();
      } else {
        reply = "error bad delay\n";
      }
    } else if (command != "stats") {
      reply = "error unknown command\n";
    }
    const ssize_t ignored = write(fd, reply.data(), reply.size());
    (void)ignored;
    close(fd);
  }

  int epoll_ = -1;
  std::vector<Listener> listeners_;
  int control_;
  int wake_;
  SSL_CTX* tls_;
  int reserve_ = -1;
  std::uint64_t next_id_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::deque<Pending> pending_;
};

int Usage(const std::string& error) {
  return PrintUsage("smtp_sink", error,
                    "usage: smtp_sink [--address 127.0.0.1] [--port 0] [--control-port 0]\n"
                    "                 [--threads 1] [--delay-ms 0]\n"
                    "                 [--cert PEM --key PEM [--starttls-port 0] [--tls-port 0]]\n");
}

}  // namespace
}  // namespace mailgauge::bench

int main(int argc, char** argv) {
  using namespace mailgauge::bench;
  Flags flags(argc, argv,
              {"address", "port", "control-port", "threads", "delay-ms", "cert", "key", "starttls-port", "tls-port",
               "help"});
  const std::string address = flags.Text("address", "127.0.0.1");
  const double port = flags.Number("port", 0);
  const double control_port = flags.Number("control-port", 0);
  const double threads = flags.Number("threads", 1);
  const double delay_ms = flags.Number("delay-ms", 0);
  const std::string cert = flags.Text("cert", "");
  const std::string key = flags.Text("key", "");
  const double starttls_port = flags.Number("starttls-port", 0);
  const double tls_port = flags.Number("tls-port", 0);
  if (!flags.error().empty() || flags.Has("help")) return Usage(flags.error());
  if (port < 0 || port > 65535 || control_port < 0 || control_port > 65535 || threads < 1 ||
      threads > 64 || delay_ms < 0 || starttls_port < 0 || starttls_port > 65535 || tls_port < 0 ||
      tls_port > 65535) {
    return Usage("a flag is out of range");
  }
  if (cert.empty() != key.empty()) return Usage("--cert and --key go together");
  if (cert.empty() && (flags.Has("starttls-port") || flags.Has("tls-port"))) {
    return Usage("the TLS ports need --cert and --key");
  }
  SSL_CTX* tls = nullptr;
  if (!cert.empty()) {
    tls = MakeServerContext(cert, key);
    if (tls == nullptr) {
      std::fprintf(stderr, "smtp_sink: cannot load %s and %s\n", cert.c_str(), key.c_str());
      return 1;
    }
  }
  counters.delay_ms = static_cast<std::int64_t>(delay_ms);
  const std::uint64_t files = RaiseFileLimit();

  // SIGINT/SIGTERM arrive through a signalfd that the main thread waits on;
  // block them before any thread starts so none of them takes the signal.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Every thread listens on every port (SO_REUSEPORT spreads connections).
  struct Port {
    Mode mode;
    std::uint16_t bound;
  };
  std::vector<Port> ports = {{Mode::kPlain, static_cast<std::uint16_t>(port)}};
  if (tls != nullptr) {
    ports.push_back({Mode::kStartTls, static_cast<std::uint16_t>(starttls_port)});
    ports.push_back({Mode::kTls, static_cast<std::uint16_t>(tls_port)});
  }
  const int thread_count = static_cast<int>(threads);
  std::vector<std::vector<Listener>> listeners(static_cast<std::size_t>(thread_count));
  for (int i = 0; i < thread_count; ++i) {
    for (Port& p : ports) {
      const int fd = Listen(address, p.bound, true);
      if (fd < 0) {
        std::fprintf(stderr, "smtp_sink: cannot listen on %s:%u: %s\n", address.c_str(), p.bound,
                     std::strerror(errno));
        return 1;
      }
      p.bound = LocalPort(fd);
      listeners[static_cast<std::size_t>(i)].push_back({fd, p.mode});
    }
  }
  const int control = Listen(address, static_cast<std::uint16_t>(control_port), false);
  if (control < 0) {
    std::fprintf(stderr, "smtp_sink: cannot listen for control: %s\n", std::strerror(errno));
    return 1;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::vector<std::thread> workers;
  for (int i = 0; i < thread_count; ++i) {
    workers.emplace_back([&listeners, i, control, wake, tls] {
      Loop loop(listeners[static_cast<std::size_t>(i)], i == 0 ? control : -1, wake, tls);
      loop.Run();
    });
  }
  std::printf("smtp_sink port=%u control=%u", ports[0].bound, LocalPort(control));
  if (tls != nullptr) std::printf(" starttls_port=%u tls_port=%u", ports[1].bound, ports[2].bound);
  std::printf(" threads=%d delay_ms=%lld files=%llu\n", thread_count, static_cast<long long>(delay_ms),
              static_cast<unsigned long long>(files));
  std::fflush(stdout);

  const int signals = signalfd(-1, &mask, SFD_CLOEXEC);
  signalfd_siginfo info{};
  while (read(signals, &info, sizeof info) < 0 && errno == EINTR) {
  }
  stopping = true;
  const std::uint64_t one = 1;
  const ssize_t ignored = write(wake, &one, sizeof one);
  (void)ignored;
  for (auto& worker : workers) worker.join();
  std::fputs(counters.Line().c_str(), stdout);
  if (tls != nullptr) SSL_CTX_free(tls);
  return 0;
}
