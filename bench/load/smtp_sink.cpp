// smtp_sink: a fast loopback SMTP server that accepts every message and
// keeps nothing. One epoll loop per thread (SO_REUSEPORT spreads the
// connections), non-blocking sockets, an optional greeting delay kept per
// connection in a deadline queue (no thread ever sleeps), and counters that
// a control port reports.
//
// Control port: connect, send one line, read one line back.
//   stats        open=… peak_open=… accepted=… greeted=… messages=… quits=…
//                rejected=… aborted=… accept_errors=… delay_ms=…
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

#include "load_util.h"
#include "smtp_session.h"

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
  std::atomic<std::int64_t> delay_ms{0};

  std::string Line() const {
    char text[512];
    std::snprintf(text, sizeof text,
                  "open=%lld peak_open=%lld accepted=%llu greeted=%llu messages=%llu quits=%llu "
                  "rejected=%llu aborted=%llu accept_errors=%llu delay_ms=%lld\n",
                  static_cast<long long>(open.load()), static_cast<long long>(peak_open.load()),
                  static_cast<unsigned long long>(accepted.load()),
                  static_cast<unsigned long long>(greeted.load()),
                  static_cast<unsigned long long>(messages.load()),
                  static_cast<unsigned long long>(quits.load()),
                  static_cast<unsigned long long>(rejected.load()),
                  static_cast<unsigned long long>(aborted.load()),
                  static_cast<unsigned long long>(accept_errors.load()),
                  static_cast<long long>(delay_ms.load()));
    return text;
  }

  void Reset() {
    peak_open = open.load();
    for (auto* counter : {&accepted, &greeted, &messages, &quits, &rejected, &aborted, &accept_errors}) {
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

// Tags in epoll data: descriptors of connections are stored as themselves;
// the loop's own descriptors are recognised by comparison.
class Loop {
 public:
  Loop(int listener, int control, int wake) : listener_(listener), control_(control), wake_(wake) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    reserve_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    Watch(listener_, EPOLLIN);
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
        if (fd == listener_) {
          Accept();
        } else if (fd == control_) {
          Control();
        } else if (fd == wake_) {
          return;
        } else {
          Ready(fd, events[i].events);
        }
      }
      GreetDue();
    }
  }

 private:
  struct Conn {
    std::uint64_t id = 0;
    bool greeted = false;
    bool closing = false;
    bool want_out = false;
    SinkSession session;
    std::string early;  // bytes that came before the greeting
    std::string out;
  };

  struct Pending {
    double due;
    int fd;
    std::uint64_t id;
  };

  void Watch(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }

  int Timeout() const {
    if (pending_.empty()) return 500;  // wake now and then to notice a stop
    const double wait = pending_.front().due - Now();
    return wait <= 0 ? 0 : static_cast<int>(std::ceil(wait * 1000));
  }

  void Accept() {
    for (int burst = 0; burst < 256; ++burst) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: take the connection with the reserve and
          // drop it, so a level-triggered listener does not spin.
          ++counters.accept_errors;
          close(reserve_);
          const int dropped = accept(listener_, nullptr, nullptr);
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
      auto conn = std::make_unique<Conn>();
      conn->id = ++next_id_;
      ++counters.accepted;
      const std::int64_t open_now = ++counters.open;
      std::int64_t peak = counters.peak_open.load();
      while (open_now > peak && !counters.peak_open.compare_exchange_weak(peak, open_now)) {
      }
      Watch(fd, EPOLLIN | EPOLLRDHUP);
      const std::int64_t delay_ms = counters.delay_ms.load(std::memory_order_relaxed);
      conns_[fd] = std::move(conn);
      if (delay_ms > 0) {
        pending_.push_back({Now() + static_cast<double>(delay_ms) / 1000.0, fd, conns_[fd]->id});
      } else {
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
        Greet(p.fd);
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

  void Ready(int fd, std::uint32_t events) {
    if (fd >= static_cast<int>(conns_.size()) || !conns_[fd]) return;
    if (events & EPOLLOUT) {
      Flush(fd);
      if (!conns_[fd]) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buffer[16384];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        Conn& conn = *conns_[fd];
        if (!conn.greeted) {
          conn.early.append(buffer, static_cast<std::size_t>(n));
          if (conn.early.size() > SinkSession::kMaxLine) Close(fd);
          return;
        }
        Consume(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
        if (conns_[fd]) Flush(fd);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        Close(fd);
      }
    }
  }

  void Consume(int fd, std::string_view bytes) {
    Conn& conn = *conns_[fd];
    if (conn.closing) return;
    const std::uint64_t messages = conn.session.messages();
    const std::uint64_t rejected = conn.session.rejected();
    if (!conn.session.Feed(bytes, conn.out)) conn.closing = true;
    counters.messages += conn.session.messages() - messages;
    counters.rejected += conn.session.rejected() - rejected;
  }

  void Flush(int fd) {
    Conn& conn = *conns_[fd];
    while (!conn.out.empty()) {
      const ssize_t n = send(fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        Close(fd);
        return;
      }
      conn.out.erase(0, static_cast<std::size_t>(n));
    }
    if (conn.out.empty() && conn.closing) {
      Close(fd);
      return;
    }
    const bool want_out = !conn.out.empty();
    if (want_out != conn.want_out) {
      conn.want_out = want_out;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | (want_out ? EPOLLOUT : 0u);
      ev.data.fd = fd;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    }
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
  int listener_;
  int control_;
  int wake_;
  int reserve_ = -1;
  std::uint64_t next_id_ = 0;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::deque<Pending> pending_;
};

int Usage(const std::string& error) {
  if (!error.empty()) std::fprintf(stderr, "smtp_sink: %s\n", error.c_str());
  std::fprintf(stderr,
               "usage: smtp_sink [--address 127.0.0.1] [--port 0] [--control-port 0]\n"
               "                 [--threads 1] [--delay-ms 0]\n");
  return 2;
}

}  // namespace
}  // namespace mailgauge::bench

int main(int argc, char** argv) {
  using namespace mailgauge::bench;
  Flags flags(argc, argv, {"address", "port", "control-port", "threads", "delay-ms", "help"});
  const std::string address = flags.Text("address", "127.0.0.1");
  const double port = flags.Number("port", 0);
  const double control_port = flags.Number("control-port", 0);
  const double threads = flags.Number("threads", 1);
  const double delay_ms = flags.Number("delay-ms", 0);
  if (!flags.error().empty() || flags.Has("help")) return Usage(flags.error());
  if (port < 0 || port > 65535 || control_port < 0 || control_port > 65535 || threads < 1 ||
      threads > 64 || delay_ms < 0) {
    return Usage("a flag is out of range");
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

  const int thread_count = static_cast<int>(threads);
  std::vector<int> listeners;
  std::uint16_t bound = static_cast<std::uint16_t>(port);
  for (int i = 0; i < thread_count; ++i) {
    const int fd = Listen(address, bound, true);
    if (fd < 0) {
      std::fprintf(stderr, "smtp_sink: cannot listen on %s:%u: %s\n", address.c_str(), bound,
                   std::strerror(errno));
      return 1;
    }
    bound = LocalPort(fd);
    listeners.push_back(fd);
  }
  const int control = Listen(address, static_cast<std::uint16_t>(control_port), false);
  if (control < 0) {
    std::fprintf(stderr, "smtp_sink: cannot listen for control: %s\n", std::strerror(errno));
    return 1;
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::vector<std::thread> workers;
  for (int i = 0; i < thread_count; ++i) {
    workers.emplace_back([=] {
      Loop loop(listeners[i], i == 0 ? control : -1, wake);
      loop.Run();
    });
  }
  std::printf("smtp_sink port=%u control=%u threads=%d delay_ms=%lld files=%llu\n", bound,
              LocalPort(control), thread_count, static_cast<long long>(delay_ms),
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
  return 0;
}
