/*
 * Small stand-alone helpers over POSIX and Linux calls, together with the larger methods of the
 * flag parser and the latency log. A connection passes through StartConnect, then an epoll wait,
 * then ConnectOutcome, which tells whether the connect succeeded. Target text goes through
 * ParseHostPort and then ParseTarget. Flags and LatencyLog carry state between calls: a bad number
 * sets the same error text as a bad command line, and a percentile leaves the samples sorted for
 * the next one. ReadProc combines two /proc files into one sample.
 */
#include "load_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace mailgauge::bench {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock has no defined starting point, so only differences between two readings
  // mean anything.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read back rather than assumed: if setrlimit is refused, the caller still gets the limit that
    // is really in force.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  // The old flags are kept and O_NONBLOCK added. A failed F_GETFL gives -1, which must not be
  // written back as flags.
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string StartConnect(int epoll, int fd, const sockaddr_in& target) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // `fd` must already be non-blocking, otherwise this waits for the peer. EINPROGRESS is the
  // normal result here. On an error the descriptor stays open and closing it is left to the
  // caller.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS) {
    return std::string("connect: ") + std::strerror(errno);
  }
  epoll_event ev{};
  // EPOLLOUT is what reports the end of the connect, even one that completed at once.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
  ev.data.fd = fd;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  return "";
}

std::string ConnectOutcome(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  // Reading SO_ERROR also clears it, so a second call for the same failure would report success.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error == 0 ? "" : std::string("connect: ") + std::strerror(error);
}

bool ParseHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
  const auto colon = text.rfind(':');
  // The last colon divides the text, so "::1:25" gives host "::1", which ParseTarget then refuses
  // as not IPv4.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  const std::string port_text = text.substr(colon + 1);
  // strtoul would accept a sign or leading spaces, so only digits pass. Five digits at most keep
  // the value small: "99999" gets through here and fails the range check below.
  if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 5) {
    return false;
  }
  const unsigned long value = std::strtoul(port_text.c_str(), nullptr, 10);
  if (value == 0 || value > 65535) return false;
  // The outputs are written only after every check, so a false return leaves them untouched.
  host = text.substr(0, colon);
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::string ParseTarget(const std::string& text, sockaddr_in& address, std::string& host) {
  std::uint16_t port = 0;
  if (!ParseHostPort(text, host, port)) return "--target wants 127.0.0.1:PORT";
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton resolves no names, so "localhost" is refused. `host` and part of `address` are
  // already filled in by then.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return "--target wants an IPv4 address";
  return "";
}

int PrintUsage(const char* tool, const std::string& error, const char* usage) {
  if (!error.empty()) std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
  std::fputs(usage, stderr);
  return 2;
}

// Parsing stops at the first bad argument and keeps the values read before it. A flag given twice
// keeps its last value.
Flags::Flags(int argc, char** argv, const std::vector<std::string>& known) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      error_ = "unexpected argument: " + arg;
      return;
    }
    arg.erase(0, 2);
    std::string value;
    const auto eq = arg.find('=');
    if (eq != std::string::npos) {
      // Split at the first '=', so "--ehlo=a=b" gives "a=b", and "--ehlo=" gives an empty value.
      value = arg.substr(eq + 1);
      arg.erase(eq);
    } else if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      // The next word is the value unless it starts with "--", so "--count -5" yields "-5".
      // Advancing `i` keeps that word from being read as an argument itself.
      value = argv[++i];
    } else {
      value = "true";  // a bare switch
    }
    if (std::find(known.begin(), known.end(), arg) == known.end()) {
      error_ = "unknown flag: --" + arg;
      return;
    }
    values_[arg] = value;
  }
}

std::string Flags::Text(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

// An absent flag gives the fallback silently; a bad one gives the fallback and records an error,
// so error() has to be checked after the last call. A bare switch holds "true" and is reported
// here as well.
double Flags::Number(const std::string& name, double fallback) {
  const auto it = values_.find(name);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  // strtod sets errno on overflow but never clears it, so an older error would be mistaken for one
  // of its own.
  errno = 0;
  const double value = std::strtod(it->second.c_str(), &end);
  // Refuses "1e999" (errno), an empty value (nothing consumed), "5s" (text left over) and "inf" or
  // "nan" (not finite).
  if (errno != 0 || end == it->second.c_str() || *end != '\0' || !std::isfinite(value)) {
    if (error_.empty()) error_ = "--" + name + " wants a number, got \"" + it->second + "\"";
    return fallback;
  }
  return value;
}

double LatencyLog::Percentile(double p) {
  if (samples_.empty()) return 0;
  if (!sorted_) {
    std::sort(samples_.begin(), samples_.end());
    sorted_ = true;
  }
  // With 5 samples and p = 50, 2.5 rounds up to rank 3, which is index 2, the middle one. With 10
  // samples and p = 99, 9.9 becomes rank 10, the largest.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(samples_.size()));
  // Ranks count from 1. A rank below 1 is caught before the subtraction, which would wrap an
  // unsigned index.
  const std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return samples_[std::min(index, samples_.size() - 1)];
}

double LatencyLog::Max() const {
  // A full scan, so it needs no sorted samples and can stay const.
  return samples_.empty() ? 0 : *std::max_element(samples_.begin(), samples_.end());
}

namespace {

std::uint64_t StatusField(const std::string& status, const std::string& key) {
  // The newline ties the key to the start of a line, so it can't match inside another name. For
  // "VmRSS" the number is looked for 5 + 2 characters on, past newline, key and colon; strtoull
  // skips the blanks and stops before "kB". A missing key reads as 0.
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10);
}

}  // namespace

std::optional<ProcSample> ReadProc(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status_file(base + "/status");
  std::ifstream stat_file(base + "/stat");
  if (!status_file || !stat_file) return std::nullopt;
  std::stringstream status;
  // The added newline lets StatusField find a key on the very first line too.
  status << "\n" << status_file.rdbuf();
  std::string stat;
  std::getline(stat_file, stat);

  ProcSample sample;
  sample.rss_kb = StatusField(status.str(), "VmRSS");
  sample.hwm_kb = StatusField(status.str(), "VmHWM");
  sample.threads = StatusField(status.str(), "Threads");
  // The command name may hold spaces and parentheses: fields are counted
  // from the last ')'. utime and stime are fields 14 and 15.
  const auto close = stat.rfind(')');
  // Also reached when the process ended after the files were opened and the stat line came back
  // empty.
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // The text after ") " begins with field 3, hence the starting index. For "42 (a) b) S 1" the
  // first field read is "S".
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (index == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  // The two times are in clock ticks: 250 ticks at 100 per second are 2.5 s.
  sample.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);
  return sample;
}

}  // namespace mailgauge::bench
