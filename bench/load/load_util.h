// Small helpers shared by the load tools: clock, descriptor set-up, flag
// parsing, latency summaries and /proc readings of a watched process.
//
// Thread safety: every function is safe to call from any thread; a
// LatencyLog or Flags object belongs to one thread at a time.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mailgauge::bench {

// Monotonic clock in seconds.
double Now();

// CPU time (user + system) this process has used so far, in seconds.
double SelfCpuSeconds();

// Raises the soft open-files limit to the hard limit; returns the new soft
// limit. Thousands of connections need thousands of descriptors.
std::uint64_t RaiseFileLimit();

// Puts `fd` into non-blocking mode; false on failure (errno set).
bool SetNonBlocking(int fd);

// Starts a non-blocking connect of `fd` to `target` (with TCP_NODELAY) and
// watches it on `epoll` for reading, writing and the peer's close. Returns the
// error text ("connect: ..."), empty when the connect is under way.
std::string StartConnect(int epoll, int fd, const sockaddr_in& target);

// For a socket whose connect was under way and that became writable or
// failed: the error text ("connect: ..."), empty when it is connected.
std::string ConnectOutcome(int fd);

// Splits "host:port" (IPv4 literal only: the tools talk to loopback).
// Returns false when the text is not of that form.
bool ParseHostPort(const std::string& text, std::string& host, std::uint16_t& port);

// The --target flag's "127.0.0.1:PORT" as a socket address, and its host as
// text. Returns what is wrong with it for the usage message, empty when it
// is good.
std::string ParseTarget(const std::string& text, sockaddr_in& address, std::string& host);

// Prints "<tool>: <error>" (when there is an error) and then `usage` to
// standard error; returns 2, the tools' exit status for a usage error.
int PrintUsage(const char* tool, const std::string& error, const char* usage);

// "--name=value" and "--name value" flags. Unknown flags, missing values and
// values that are not numbers where a number is asked for are reported by
// `error()`; the tools print it with their usage and exit 2.
class Flags {
 public:
  Flags(int argc, char** argv, const std::vector<std::string>& known);

  std::string Text(const std::string& name, const std::string& fallback) const;
  double Number(const std::string& name, double fallback);
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  const std::string& error() const { return error_; }

 private:
  std::map<std::string, std::string> values_;
  std::string error_;
};

// Collects latencies (seconds) and summarises them.
class LatencyLog {
 public:
  void Add(double seconds) {
    samples_.push_back(seconds);
    sorted_ = false;
  }
  void Merge(const LatencyLog& other) {
    samples_.insert(samples_.end(), other.samples_.begin(), other.samples_.end());
    sorted_ = false;
  }
  std::size_t size() const { return samples_.size(); }
  // The p-th percentile (0 < p <= 100) by nearest rank; 0 when empty.
  // Sorts the samples in place.
  double Percentile(double p);
  double Max() const;

 private:
  std::vector<double> samples_;
  bool sorted_ = false;
};

// One reading of another process from /proc.
struct ProcSample {
  std::uint64_t rss_kb = 0;   // VmRSS
  std::uint64_t hwm_kb = 0;   // VmHWM, the peak resident set since start
  std::uint64_t threads = 0;  // Threads
  double cpu_seconds = 0;     // utime + stime
};

// Reads /proc/<pid>/status and /proc/<pid>/stat; nullopt when the process
// is gone or the files cannot be parsed.
std::optional<ProcSample> ReadProc(pid_t pid);

}  // namespace mailgauge::bench
