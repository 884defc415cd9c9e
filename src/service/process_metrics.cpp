/*
 * Samples the process's CPU time, memory and descriptor use from /proc and getrlimit and publishes
 * them as metrics. Start takes a first reading, registers the metrics and launches Resample, which
 * reads again after each interval and passes the result to Record. A reading is complete or an
 * error, so Record never sees a half-filled sample. The start time is read once, as it cannot
 * change.
 */
#include "service/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/saturating.h"

namespace mailgauge::service {

namespace asio = boost::asio;

namespace {

// Field numbers of /proc/<pid>/stat (proc(5)), counted from 1; the command
// name is field 2.
constexpr int kUtime = 14, kStime = 15, kStartTime = 22, kVsize = 23, kRss = 24;

// Accepts the text only if the whole of it is a number that fits `Int`: "12" passes, while "12x",
// an empty text and an overflowing value fail.
template <class Int>
bool ParseInt(std::string_view text, Int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error(Status::Kind::kIoError, "cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  // The stream is copied to its end without asking for the file's size, which /proc reports as
  // zero for files such as stat.
  text << in.rdbuf();
  return text.str();
}

Result<ProcStat> ReadProcStat(const std::string& proc_root) {
  const std::string path = proc_root + "/self/stat";
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status();
  Result<ProcStat> stat = ParseProcStat(*text);
  // A stat file that was read but makes no sense is reported as kProtocol with its path in front;
  // one that could not be read keeps the kIoError from ReadFile.
  if (!stat.ok()) return Status::Error(Status::Kind::kProtocol, path + ": " + stat.status().message());
  return stat;
}

Result<double> CountEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return Status::Error(Status::Kind::kIoError, "cannot read " + path + ": " + std::strerror(errno));
  // The descriptor of the listing itself is counted, as every client
  // library counts it.
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    // The "." and ".." entries are not descriptors: a listing of ".", "..", "0", "1", "2" and "3"
    // counts as 4.
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count;
}

double TicksPerSecond() { return static_cast<double>(sysconf(_SC_CLK_TCK)); }

void SetIfChanged(metrics::Gauge& gauge, double value) {
  // An unchanged value is not written, so the metrics path's answer stays.
  if (gauge.Value() != value) gauge.Set(value);
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  // The command name may itself contain spaces and parentheses, so fields are counted from the
  // last ")". In "7 (a) b) S 1" the name is "a) b" and the first word after it, "S", is field 3.
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return Status::Error("no command name in parentheses");
  std::string_view rest = text.substr(name_end + 1);
  ProcStat stat;
  bool ok = true;
  // The pid and the name are fields 1 and 2 and are already behind; the pre-increment in the
  // switch numbers the next word 3.
  int field = 2;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(word.size());
    switch (++field) {
      // Once one field fails to parse, `ok` stays false and the later fields are not parsed, but
      // the counting goes on so that the length check below still sees the true number.
      case kUtime: ok = ok && ParseInt(word, stat.utime_ticks); break;
      case kStime: ok = ok && ParseInt(word, stat.stime_ticks); break;
      case kStartTime: ok = ok && ParseInt(word, stat.start_ticks); break;
      case kVsize: ok = ok && ParseInt(word, stat.vsize_bytes); break;
      case kRss: ok = ok && ParseInt(word, stat.rss_pages); break;
      default: break;
    }
  }
  // Too short a line is reported before a bad number. Text that ends after field 22 gives "only 22
  // fields"; fields beyond kRss are counted and otherwise ignored.
  if (field < kRss) return Status::Error("only " + std::to_string(field) + " fields");
  if (!ok) return Status::Error("a field that is not a number");
  return stat;
}

Result<ProcessSample> ReadProcessSample(const std::string& proc_root) {
  Result<ProcStat> stat = ReadProcStat(proc_root);
  if (!stat.ok()) return stat.status();
  Result<double> open_fds = CountEntries(proc_root + "/self/fd");
  if (!open_fds.ok()) return open_fds.status();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Status::Error(Status::Kind::kIoError, std::string("getrlimit: ") + std::strerror(errno));
  }
  ProcessSample sample;
  // User and system time are added as ticks and then converted: 250 and 50 ticks at 100 ticks per
  // second make 3.0 seconds.
  sample.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) / TicksPerSecond();
  sample.resident_bytes = static_cast<double>(stat->rss_pages) * static_cast<double>(sysconf(_SC_PAGESIZE));
  sample.virtual_bytes = static_cast<double>(stat->vsize_bytes);
  sample.open_fds = *open_fds;
  // This is the soft limit, the one at which opening a descriptor fails, so it reflects a limit
  // raised earlier in the process.
  sample.max_fds = static_cast<double>(limit.rlim_cur);
  return sample;
}

Result<double> ReadProcessStartTime(const std::string& proc_root) {
  Result<ProcStat> stat = ReadProcStat(proc_root);
  if (!stat.ok()) return stat.status();
  const std::string path = proc_root + "/stat";
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.status();
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::uint64_t boot = 0;
    if (line.starts_with("btime ") && ParseInt(std::string_view(line).substr(6), boot)) {
      // The kernel gives the start in ticks since boot, so the boot time is added to get a Unix
      // time: btime 1700000000 and 12345 ticks at 100 per second give 1700000123.45. A btime line
      // that does not parse is passed over, and the search then ends in the error below.
      return static_cast<double>(boot) + static_cast<double>(stat->start_ticks) / TicksPerSecond();
    }
  }
  return Status::Error(Status::Kind::kProtocol, path + ": no boot time (btime)");
}

ProcessMetricsService::ProcessMetricsService(std::string proc_root, Clock::Duration interval)
    : proc_root_(std::move(proc_root)),
      interval_(interval),
      cpu_seconds_total_("process_cpu_seconds_total", "Total user and system CPU time spent in seconds."),
      resident_memory_bytes_("process_resident_memory_bytes", "Resident memory size in bytes."),
      virtual_memory_bytes_("process_virtual_memory_bytes", "Virtual memory size in bytes."),
      open_fds_("process_open_fds", "Number of open file descriptors."),
      max_fds_("process_max_fds", "Maximum number of open file descriptors."),
      start_time_seconds_("process_start_time_seconds", "Start time of the process since unix epoch in seconds.") {}

// Both readings come before registration, so a /proc that cannot be read fails the start with the
// registry untouched. The values are set before registration too, so a scrape never finds the
// metrics still unfilled. The sampler starts last, and its first new reading is due one interval
// from now.
Status ProcessMetricsService::Start(const ServiceContext& context) {
  Result<double> started = ReadProcessStartTime(proc_root_);
  if (!started.ok()) return started.status();
  Result<ProcessSample> sample = ReadProcessSample(proc_root_);
  if (!sample.ok()) return sample.status();
  start_time_seconds_.Set(*started);
  Record(*sample);
  if (Status registered = context.registry.RegisterEach({&cpu_seconds_total_, &resident_memory_bytes_,
                                                          &virtual_memory_bytes_, &open_fds_, &max_fds_,
                                                          &start_time_seconds_});
      !registered.ok()) {
    return registered;
  }
  sampler_.Start(context.executor, std::string(Name()),
                 Resample(context.clock, util::SaturatingAdd(context.clock.Now(), interval_)));
  return Status::Ok();
}

asio::awaitable<void> ProcessMetricsService::Stop() { co_await sampler_.Stop(); }

void ProcessMetricsService::Record(const ProcessSample& sample) {
  // The counter only grows: it gains what the process used since the last
  // sample.
  if (sample.cpu_seconds > cpu_seconds_) {
    cpu_seconds_total_.Add(sample.cpu_seconds - cpu_seconds_);
    cpu_seconds_ = sample.cpu_seconds;
  }
  SetIfChanged(resident_memory_bytes_, sample.resident_bytes);
  SetIfChanged(virtual_memory_bytes_, sample.virtual_bytes);
  SetIfChanged(open_fds_, sample.open_fds);
  SetIfChanged(max_fds_, sample.max_fds);
}

asio::awaitable<Status> ProcessMetricsService::Resample(Clock& clock, Clock::TimePoint next) {
  for (;;) {
    const bool due = co_await clock.WaitUntil(next);
    // A cancelled wait is the normal end and yields OK; only a failed reading ends the loop with
    // an error.
    if (!due) break;
    Result<ProcessSample> sample = ReadProcessSample(proc_root_);
    // /proc that could be read at the start and no longer can will not
    // come back: the values stay as last read.
    if (!sample.ok()) co_return sample.status();
    Record(*sample);
    // Counting from the later of the due time and the present skips missed samples instead of
    // making them up in a burst. With a 15s interval, a sample due at 60s but finished at 100s is
    // followed by one at 115s, not 75s.
    next = util::SaturatingAdd(std::max(next, clock.Now()), interval_);
  }
  co_return Status::Ok();
}

}  // namespace mailgauge::service
