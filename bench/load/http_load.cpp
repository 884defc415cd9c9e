// http_load: an HTTP/1.1 GET load client for one URL on loopback, in two
// shapes.
//
//   closed loop  --concurrency C [--duration S] [--count N] [--keepalive]
//                C requests always in flight, a new one as soon as one ends;
//                figures are rate and latency.
//   wave         --wave N
//                N connections opened at once, one request each, then wait
//                for all answers; figures are how many succeeded and how long
//                the whole wave took.
//   steady rate  --rate R [--duration S] [--keepalive]
//                a request every 1/R seconds whatever the answers do (on an
//                idle kept-alive connection when there is one, else on a new
//                one); latency counts from when a request was due, so a
//                server that falls behind is not flattered by a client that
//                waits for it.
//
// An answer counts as ok when its status is 200 and, with --expect-line, its
// body holds that exact line. With --watch-pid the client samples the
// process under load (resident memory, threads, CPU time) while it runs.
//
// Prints one line of key=value figures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_response.h"
#include "load_util.h"

namespace mailgauge::bench {
namespace {

// main fills this once and Client keeps a reference to it. The load shape follows from two fields:
// wave above 0 is a wave, rate above 0 a steady rate, both at 0 the closed loop; main refuses both
// together. A count of 0 sets no limit.
struct Options {
  sockaddr_in target{};
  std::string request;
  std::string expect_line;
  int concurrency = 16;
  std::uint64_t wave = 0;
  double rate = 0;
  double duration = 5;
  std::uint64_t count = 0;
  double timeout = 15;
  bool keepalive = false;
  pid_t watch_pid = 0;
};

// Searches for the text and then checks that it stands alone on a line. With "ok" in "not
// ok\nok\r\n", the match at 4 fails because a space precedes it; the one at 7 follows '\n' and
// stops before '\r', so it counts. An empty line accepts any body.
bool HasLine(const std::string& body, const std::string& line) {
  if (line.empty()) return true;
  std::size_t at = 0;
  while ((at = body.find(line, at)) != std::string::npos) {
    const bool starts = at == 0 || body[at - 1] == '\n';
    const std::size_t end = at + line.size();
    const bool ends = end == body.size() || body[end] == '\n' || body[end] == '\r';
    if (starts && ends) return true;
    // Skipping the whole match loses nothing while line holds no line break, since another valid
    // start needs a '\n' just before it.
    at = end;
  }
  return false;
}

// Single-threaded epoll client: Run drives everything and Print reports afterwards. A request ends
// in Answered or in Finish, and a connection is given up through Close, which keeps open_ and
// idle_count_ in step with conns_.
class Client {
 public:
  explicit Client(const Options& options) : options_(options) { epoll_ = epoll_create1(EPOLL_CLOEXEC); }
  ~Client() { close(epoll_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Run() {
    start_ = Now();
    if (options_.watch_pid > 0) {
      if (auto first = ReadProc(options_.watch_pid)) {
        first_sample_ = *first;
        watched_ = true;
        Sample();
      }
    }
    const bool wave = options_.wave > 0;
    // New requests cease at stop_at; answers still outstanding get up to one more timeout. With
    // duration 5 and timeout 15, issuing ends at 5 s and the loop leaves at about 20 s at the
    // latest. A wave has its timeout as the single limit.
    const double stop_at = start_ + (wave ? options_.timeout : options_.duration);
    const double hard_stop = wave ? stop_at : stop_at + options_.timeout;
    const bool steady = options_.rate > 0;
    if (wave) {
      // Every connection of the wave is opened before any answer is read.
      for (std::uint64_t i = 0; i < options_.wave; ++i) Start(Now());
      connects_issued_ = Now() - start_;
    }
    std::vector<epoll_event> events(1024);
    double next_sweep = Now() + 0.1;
    double next_sample = Now() + SampleInterval();
    for (;;) {
      if (steady) {
        // Requests due by now. At rate 200, 0.05 s into the run gives 10, so numbers 0 to 9 must
        // be out, number 9 dated start_ + 0.045. A loop that woke late catches up in a burst, yet
        // each request keeps its own due time.
        const double due = (Now() - start_) * options_.rate;
        while (MayStart() && static_cast<double>(issued_) < due) {
          Issue(start_ + static_cast<double>(issued_) / options_.rate);
          ++issued_;
        }
        // Idle connections are part of open_, so equality means that no request is still waiting
        // for an answer.
        if (stopping_ && open_ == idle_count_) break;
      } else if (!wave) {
        while (open_ < options_.concurrency && MayStart()) Start(Now());
      }
      // At a steady rate nothing may be open between two due requests, so there an empty table
      // ends the run only once stopping_ is set.
      if (open_ == 0 && (!steady || stopping_)) break;
      // The wait is short at a steady rate because a due time raises no event: a request goes out
      // when the loop comes round again. Otherwise 10 ms bounds how long an idle loop delays
      // samples, sweeps and the stop time.
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), steady ? 1 : 10);
      for (int i = 0; i < n; ++i) Ready(events[i].data.fd, events[i].events);
      const double now = Now();
      if (now >= stop_at) stopping_ = true;
      if (watched_ && now >= next_sample) {
        Sample();
        next_sample = now + SampleInterval();
      }
      if (now >= next_sweep) {
        Sweep(now);
        next_sweep = now + 0.1;
      }
      if (now >= hard_stop) break;
    }
    // An idle connection has already had its answer counted, so it closes without an error. The
    // others still owe one and are counted as failed.
    for (std::size_t fd = 0; fd < conns_.size(); ++fd) {
      if (conns_[fd] && conns_[fd]->idle) {
        Close(static_cast<int>(fd));
      } else if (conns_[fd]) {
        Finish(static_cast<int>(fd), "no answer by the end of the run");
      }
    }
    // A closing sample, so that the CPU time and end_threads figures reach to the end of the run.
    if (watched_) Sample();
  }

  void Print() {
    // Time runs to the last answer, so waiting for connections that never answer does not lower
    // the rate. With no answer at all, the present moment is used.
    const double seconds = (last_done_ > 0 ? last_done_ : Now()) - start_;
    // requests adds answers of whatever status to errors, while rate counts just the ok ones. A
    // socket that could not be created is in errors too.
    std::printf("requests=%llu ok=%llu status_200=%llu errors=%llu seconds=%.3f rate=%.1f "
                "p50_ms=%.3f p99_ms=%.3f max_ms=%.3f",
                static_cast<unsigned long long>(answered_ + errors_), static_cast<unsigned long long>(ok_),
                static_cast<unsigned long long>(status_200_), static_cast<unsigned long long>(errors_), seconds,
                seconds > 0 ? static_cast<double>(ok_) / seconds : 0.0, latency_.Percentile(50) * 1000,
                latency_.Percentile(99) * 1000, latency_.Max() * 1000);
    if (options_.wave > 0) std::printf(" connects_issued_s=%.3f", connects_issued_);
    if (options_.rate > 0) std::printf(" offered_rate=%.1f connections=%llu", options_.rate,
                                       static_cast<unsigned long long>(connections_));
    std::printf(" self_cpu_s=%.2f", SelfCpuSeconds());
    if (watched_) {
      std::printf(" cpu_s=%.2f peak_rss_kb=%llu hwm_kb=%llu peak_threads=%llu end_threads=%llu",
                  last_sample_.cpu_seconds - first_sample_.cpu_seconds,
                  static_cast<unsigned long long>(peak_rss_kb_), static_cast<unsigned long long>(last_sample_.hwm_kb),
                  static_cast<unsigned long long>(peak_threads_),
                  static_cast<unsigned long long>(last_sample_.threads));
    }
    // These kinds also include statuses other than 200 and bodies without the expected line, which
    // are answers and so not part of errors=.
    for (const auto& [error, times] : error_kinds_) {
      std::printf(" error=\"%s\"x%llu", error.c_str(), static_cast<unsigned long long>(times));
    }
    std::printf("\n");
  }

  std::uint64_t ok() const { return ok_; }

 private:
  // State of one open connection. Reader, started and sent belong to the current request and are
  // reset when the connection is reused; id and connected stay.
  struct Conn {
    HttpResponseReader reader;
    // Tells this connection from an earlier one with the same descriptor number, which the system
    // hands out again after a close.
    std::uint64_t id = 0;
    // When the latency clock starts: the due time at a steady rate, otherwise the moment the
    // request was begun.
    double started = 0;
    bool connected = false;
    bool idle = false;  // kept alive, waiting for the next request (steady rate)
    std::size_t sent = 0;  // bytes of the request written so far
  };

  double SampleInterval() const { return options_.wave > 0 ? 0.01 : 0.1; }

  // The count limit applies to requests, not connections, so one sent on a reused connection uses
  // it up as well.
  bool MayStart() const { return !stopping_ && (options_.count == 0 || started_ < options_.count); }

  // When the process cannot be read, the previous sample and the peaks stay as they are.
  void Sample() {
    if (auto sample = ReadProc(options_.watch_pid)) {
      last_sample_ = *sample;
      peak_rss_kb_ = std::max(peak_rss_kb_, sample->rss_kb);
      peak_threads_ = std::max(peak_threads_, sample->threads);
    }
  }

  // Steady rate: the request due at `due` goes out on an idle kept-alive
  // connection, or on a new one.
  void Issue(double due) {
    // idle_ works as a stack, so the connection parked last is used first. Close leaves its entry
    // here, and stale ones are thrown away when they come up.
    while (!idle_.empty()) {
      const auto [fd, id] = idle_.back();
      idle_.pop_back();
      // The slot may be empty, or the descriptor may now belong to a newer connection; comparing
      // ids catches the second case.
      if (!conns_[fd] || conns_[fd]->id != id || !conns_[fd]->idle) continue;
      Conn& conn = *conns_[fd];
      conn.idle = false;
      --idle_count_;
      ++started_;
      // A reader that has reached kComplete ignores further input, so the next answer needs a new
      // one.
      conn.reader = HttpResponseReader();
      conn.started = due;
      conn.sent = 0;
      Send(fd);
      return;
    }
    Start(due);
  }

  void Start(double started) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      Error(std::string("socket: ") + std::strerror(errno));
      stopping_ = true;  // out of descriptors: retrying would only spin
      return;
    }
    ++started_;
    // conns_ is indexed by descriptor, and fd * 2 + 1 is above fd even for 0. Growing moves the
    // pointers, not the Conn objects, so references to a Conn stay valid.
    if (static_cast<std::size_t>(fd) >= conns_.size()) conns_.resize(fd * 2 + 1);
    conns_[fd] = std::make_unique<Conn>();
    conns_[fd]->started = started;
    conns_[fd]->id = ++connections_;
    ++open_;
    if (std::string error = StartConnect(epoll_, fd, options_.target); !error.empty()) Finish(fd, error);
  }

  // Handles one event in the order connect, write, read. Finish, Close and Answered may destroy
  // the Conn, so conn must not be touched after them.
  void Ready(int fd, std::uint32_t events) {
    if (fd >= static_cast<int>(conns_.size()) || !conns_[fd]) return;
    Conn& conn = *conns_[fd];
    if (!conn.connected && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      if (std::string error = ConnectOutcome(fd); !error.empty()) {
        Finish(fd, error);
        return;
      }
      conn.connected = true;
    }
    if ((events & EPOLLOUT) && conn.sent < options_.request.size()) {
      if (!Send(fd)) return;
    }
    // Hang-ups and errors go through read as well, which turns them into an end of stream or an
    // errno. One read per event is enough: the registration left by Send is level-triggered, so
    // bytes still in the socket raise another event.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buffer[65536];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (conn.idle) {
        // The server closed a kept-alive connection between requests (or
        // sent something unasked): it is simply not reused.
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) Close(fd);
        return;
      }
      if (n > 0) {
        const auto state = conn.reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (state == HttpResponseReader::State::kComplete) {
          Answered(fd);
        } else if (state == HttpResponseReader::State::kError) {
          Finish(fd, "bad response: " + conn.reader.error());
        }
      } else if (n == 0) {
        // A close is a proper end for a body without length or chunking; End decides whether that
        // is the case here.
        if (conn.reader.End() == HttpResponseReader::State::kComplete) {
          Answered(fd);
        } else {
          Finish(fd, conn.reader.error());
        }
      } else if (errno != EAGAIN && errno != EINTR) {
        Finish(fd, std::string("read: ") + std::strerror(errno));
      }
    }
  }

  // Writes the rest of the request; false when the connection was closed.
  bool Send(int fd) {
    Conn& conn = *conns_[fd];
    while (conn.sent < options_.request.size()) {
      const ssize_t n = send(fd, options_.request.data() + conn.sent, options_.request.size() - conn.sent,
                             MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return true;
        Finish(fd, std::string("write: ") + std::strerror(errno));
        return false;
      }
      conn.sent += static_cast<std::size_t>(n);
    }
    // Once the request is out, EPOLLOUT is dropped. A socket with room in its buffer is writable
    // all the time and would wake the loop without pause.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
    return true;
  }

  // Counts one complete answer and decides what becomes of its connection: closed, parked for
  // Issue, or given the next request at once. Latency is recorded whatever the status.
  void Answered(int fd) {
    Conn& conn = *conns_[fd];
    const double now = Now();
    ++answered_;
    last_done_ = now;
    latency_.Add(now - conn.started);
    if (conn.reader.status() == 200) {
      ++status_200_;
      if (HasLine(conn.reader.body(), options_.expect_line)) {
        ++ok_;
      } else {
        Note("status 200 without the expected line");
      }
    } else {
      Note("status " + std::to_string(conn.reader.status()));
    }
    const bool reuse = options_.keepalive && options_.wave == 0 && conn.reader.keep_alive() && MayStart();
    if (!reuse) {
      Close(fd);
      return;
    }
    if (options_.rate > 0) {
      conn.idle = true;
      ++idle_count_;
      // The id goes along so that Issue can tell whether the descriptor still means this
      // connection.
      idle_.push_back({fd, conn.id});
      return;
    }
    // Same connection, next request.
    ++started_;
    conn.reader = HttpResponseReader();
    conn.started = now;
    conn.sent = 0;
    // Send may fail and destroy this Conn, so it has to stay the last step.
    Send(fd);
  }

  // Fails requests older than the timeout; at a steady rate the age counts from the due time. Idle
  // connections are passed over because their started belongs to a request already answered. Close
  // empties a slot without resizing conns_, so the loop can go on.
  void Sweep(double now) {
    for (std::size_t fd = 0; fd < conns_.size(); ++fd) {
      if (conns_[fd] && !conns_[fd]->idle && now - conns_[fd]->started > options_.timeout) {
        Finish(static_cast<int>(fd), "timed out");
      }
    }
  }

  void Finish(int fd, const std::string& error) {
    ++errors_;
    // Must come before Close: Ready can pass the reader's own error string by reference, and Close
    // destroys that reader.
    Note(error);
    Close(fd);
  }

  // Needs a live entry in conns_. The idle flag has to be read before the reset frees the Conn.
  void Close(int fd) {
    if (conns_[fd]->idle) --idle_count_;
    conns_[fd].reset();
    close(fd);
    --open_;
  }

  // For a failure that has no connection to close, such as socket() itself failing.
  void Error(const std::string& error) {
    ++errors_;
    Note(error);
  }

  // Keeps at most eight different texts so the output line stays short. Later new kinds are
  // dropped, while known ones go on counting.
  void Note(const std::string& what) {
    if (error_kinds_.size() < 8 || error_kinds_.count(what)) ++error_kinds_[what];
  }

  // Held by reference, so the Options must outlive the client.
  const Options& options_;
  int epoll_;
  // Connections in conns_, idle ones included.
  int open_ = 0;
  bool stopping_ = false;
  double start_ = 0;
  double last_done_ = 0;
  double connects_issued_ = 0;
  // Requests begun, on new and reused connections alike; MayStart compares it with the count
  // limit.
  std::uint64_t started_ = 0;
  std::uint64_t issued_ = 0;       // steady rate: requests due so far
  std::uint64_t connections_ = 0;  // connections opened
  int idle_count_ = 0;
  std::vector<std::pair<int, std::uint64_t>> idle_;  // kept-alive connections: descriptor, id
  std::uint64_t answered_ = 0;
  std::uint64_t ok_ = 0;
  std::uint64_t status_200_ = 0;
  std::uint64_t errors_ = 0;
  std::map<std::string, std::uint64_t> error_kinds_;
  LatencyLog latency_;
  // By descriptor; null where this client has no open connection.
  std::vector<std::unique_ptr<Conn>> conns_;
  bool watched_ = false;
  // Baseline that Print subtracts, so CPU time used before the run is left out.
  ProcSample first_sample_;
  ProcSample last_sample_;
  std::uint64_t peak_rss_kb_ = 0;
  std::uint64_t peak_threads_ = 0;
};

int Usage(const std::string& error) {
  return PrintUsage("http_load", error,
                    "usage: http_load --target 127.0.0.1:PORT --path /PATH [--expect-line TEXT]\n"
                    "                 [--concurrency 16] [--duration 5] [--count N] [--keepalive]\n"
                    "                 [--wave N] [--rate R] [--timeout 15] [--watch-pid PID]\n");
}

}  // namespace
}  // namespace mailgauge::bench

int main(int argc, char** argv) {
  using namespace mailgauge::bench;
  Flags flags(argc, argv,
              {"target", "path", "expect-line", "concurrency", "duration", "count", "keepalive", "wave", "rate",
               "timeout", "watch-pid", "help"});
  Options options;
  const std::string target = flags.Text("target", "");
  const std::string path = flags.Text("path", "/");
  options.expect_line = flags.Text("expect-line", "");
  options.concurrency = static_cast<int>(flags.Number("concurrency", 16));
  options.duration = flags.Number("duration", 5);
  const double count = flags.Number("count", 0);
  const double wave = flags.Number("wave", 0);
  options.rate = flags.Number("rate", 0);
  options.timeout = flags.Number("timeout", 15);
  options.keepalive = flags.Has("keepalive");
  const double watch_pid = flags.Number("watch-pid", 0);
  if (!flags.error().empty() || flags.Has("help")) return Usage(flags.error());
  std::string host;
  if (std::string error = ParseTarget(target, options.target, host); !error.empty()) return Usage(error);
  // The path is copied unchanged into the request line, where a space or line break would end it
  // early and alter the request.
  if (path.empty() || path[0] != '/' || path.find_first_of(" \r\n") != std::string::npos) {
    return Usage("--path wants an absolute path without spaces or line breaks");
  }
  if (options.concurrency < 1 || options.duration <= 0 || options.duration > 86400 || count < 0 || wave < 0 ||
      wave > 1e6 || options.timeout <= 0 || watch_pid < 0 || options.rate < 0 || options.rate > 1e6 ||
      (wave > 0 && options.rate > 0)) {
    return Usage("a flag is out of range");
  }
  options.count = static_cast<std::uint64_t>(count);
  options.wave = static_cast<std::uint64_t>(wave);
  options.watch_pid = static_cast<pid_t>(watch_pid);
  // Built once and sent unchanged on each connection. HTTP/1.1 keeps connections open by default,
  // so closing has to be asked for.
  options.request = "GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: mailgauge-bench\r\n" +
                    "Accept: */*\r\n" + (options.keepalive ? "" : "Connection: close\r\n") + "\r\n";
  const std::uint64_t files = RaiseFileLimit();
  // Leaves 64 descriptors beyond the wave for the standard streams, epoll and the like: a wave of
  // 1000 needs a limit of at least 1064.
  if (options.wave + 64 > files) {
    std::fprintf(stderr, "http_load: a wave of %llu needs more open files than the limit %llu\n",
                 static_cast<unsigned long long>(options.wave), static_cast<unsigned long long>(files));
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);

  Client client(options);
  client.Run();
  client.Print();
  // Success means at least one ok answer, even if other requests failed.
  return client.ok() > 0 ? 0 : 1;
}
