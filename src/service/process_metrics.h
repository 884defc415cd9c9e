// The standard process metrics that every Prometheus client library exposes,
// with the same names, types and help texts: CPU time, resident and virtual
// memory, open and maximum descriptors, start time. Switched on by the
// server setting `process_metrics`.
//
// A service samples them from /proc once a second rather than at every
// scrape: between samples nothing is written, so the metrics path keeps
// serving its encoded answer.
//
// Thread safety: ReadProcessSample and ParseProcStat are plain functions,
// safe from any thread; the service is the server's (see service.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/core.h"
#include "service/service.h"
#include "util/status.h"

namespace mailgauge::service {

// The fields of /proc/<pid>/stat that the metrics need.
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // since boot
  std::uint64_t vsize_bytes = 0;
  std::int64_t rss_pages = 0;
};

// Parses the one line of /proc/<pid>/stat. The command name, in parentheses,
// may hold blanks and parentheses itself; the fields are counted after its
// last ")".
Result<ProcStat> ParseProcStat(std::string_view text);

// One reading of the process's figures, in the metrics' units.
struct ProcessSample {
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;  // the soft limit
};

// Reads <proc_root>/self/stat and counts <proc_root>/self/fd. Fails with
// the file's name and the system's reason.
Result<ProcessSample> ReadProcessSample(const std::string& proc_root);
// Seconds since the Unix epoch at which the process started, from
// <proc_root>/self/stat and the boot time in <proc_root>/stat.
Result<double> ReadProcessStartTime(const std::string& proc_root);

class ProcessMetricsService final : public Service {
 public:
  static constexpr Clock::Duration kInterval = std::chrono::seconds(1);
  // `proc_root` is where /proc is mounted (another place in tests).
  explicit ProcessMetricsService(std::string proc_root = "/proc", Clock::Duration interval = kInterval);

  std::string_view Name() const override { return "process metrics"; }
  // Takes the first sample and registers the six families; fails when
  // /proc cannot be read.
  Status Start(const ServiceContext& context) override;
  boost::asio::awaitable<void> Stop() override;

 private:
  void Record(const ProcessSample& sample);
  boost::asio::awaitable<Status> Resample(Clock& clock, Clock::TimePoint next);

  const std::string proc_root_;
  const Clock::Duration interval_;
  double cpu_seconds_ = 0;  // as last added to the counter
  metrics::Counter cpu_seconds_total_;
  metrics::Gauge resident_memory_bytes_;
  metrics::Gauge virtual_memory_bytes_;
  metrics::Gauge open_fds_;
  metrics::Gauge max_fds_;
  metrics::Gauge start_time_seconds_;
  ServiceTask sampler_;
};

}  // namespace mailgauge::service
