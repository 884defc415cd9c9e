/*
 * Checks how process figures are parsed from stat text, read from a proc directory and published
 * as metrics. The parser gets hand-built lines, the readers also run on the real /proc, and the
 * service samples a temporary directory on a clock the test moves. A new sample takes two steps:
 * advance the clock, then poll the io_context so that the waiting coroutine runs. Expected values
 * follow from the ticks and pages written and the machine's own tick rate and page size.
 */
#include "service/process_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/temp_dir.h"
#include "log/testing.h"
#include "metrics/text_format.h"
#include "service/manual_clock.h"

namespace mailgauge::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::mailgauge::testing::TempDir;

// A stat line with the given figures in their fields (14, 15, 22, 23, 24).
std::string StatLine(std::string_view name, int utime, int stime, int start, long vsize, long rss) {
  // The pid and the name are fields 1 and 2. The eleven values after the name fill fields 3 to 13,
  // so utime lands in 14; the six after stime fill 16 to 21, so start lands in 22. A literal added
  // or dropped here shifts the figures behind it.
  return "4242 (" + std::string(name) + ") S 1 4242 4242 0 -1 4194560 900 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 3 0 " + std::to_string(start) + " " + std::to_string(vsize) + " " +
         std::to_string(rss) + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

TEST(ParseProcStatTest, FieldsAfterTheCommandName) {
  // The name may hold blanks and parentheses; only the last ")" ends it.
  Result<ProcStat> stat = ParseProcStat(StatLine("my (odd) name) x", 250, 50, 1000, 123456789, 100));
  ASSERT_TRUE(stat.ok()) << stat.status().message();
  EXPECT_EQ(stat->utime_ticks, 250u);
  EXPECT_EQ(stat->stime_ticks, 50u);
  EXPECT_EQ(stat->start_ticks, 1000u);
  EXPECT_EQ(stat->vsize_bytes, 123456789u);
  EXPECT_EQ(stat->rss_pages, 100);

  // The second text ends after stime: pid, name and 13 more make the 15 fields of its message. The
  // third swaps " 250 " for " x50 " in a full line, so the field count stays right and only utime
  // is not a number.
  const struct {
    std::string text;
    const char* error;
  } failures[] = {
      {"4242 mailgauge S 1", "no command name in parentheses"},
      {"4242 (mailgauge) S 1 4242 4242 0 -1 4194560 900 0 0 0 250 50", "only 15 fields"},
      {StatLine("m", 250, 50, 1000, 1, 1).replace(StatLine("m", 250, 50, 1000, 1, 1).find(" 250 "), 5, " x50 "),
       "a field that is not a number"},
  };
  for (const auto& f : failures) {
    Result<ProcStat> bad = ParseProcStat(f.text);
    ASSERT_FALSE(bad.ok()) << f.text;
    EXPECT_EQ(bad.status().message(), f.error);
  }
}

// The figures of the process that runs the test: what the metrics would
// show for it.
TEST(ReadProcessSampleTest, ReadsThisProcess) {
  Result<ProcessSample> sample = ReadProcessSample("/proc");
  ASSERT_TRUE(sample.ok()) << sample.status().message();
  EXPECT_GT(sample->resident_bytes, 0);
  EXPECT_GE(sample->virtual_bytes, sample->resident_bytes);
  // Counts on standard input, output and error being open in the test run.
  EXPECT_GE(sample->open_fds, 3);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(sample->max_fds, static_cast<double>(limit.rlim_cur));
  EXPECT_GE(sample->cpu_seconds, 0);

  Result<double> started = ReadProcessStartTime("/proc");
  ASSERT_TRUE(started.ok()) << started.status().message();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The second of slack leaves room for a boot time given in whole seconds. The lower bound
  // catches a start time that lacks the boot time, as that would lie near 1970.
  EXPECT_LE(*started, now + 1);
  EXPECT_GT(*started, now - 24 * 3600);
}

// A /proc of our own making, so that every figure is known.
struct FakeProc {
  TempDir dir;
  FakeProc() {
    dir.Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    SetStat(250, 50, 100);
    // Empty files named like descriptors are enough, since the expected figure is just the number
    // of entries: 3.
    for (const char* fd : {"0", "1", "2"}) dir.Write(std::string("self/fd/") + fd, "");
  }
  // Start ticks and virtual size are fixed, so between two calls only CPU time and resident memory
  // can move.
  void SetStat(int utime, int stime, long rss) {
    dir.Write("self/stat", StatLine("mailgauge", utime, stime, 1000, 123456789, rss));
  }
};

// Keyed by name, so the order of the headers does not depend on the registry's own order. If
// gathering fails, the test is marked failed and the map is empty, which makes the at() in Value
// throw.
std::map<std::string, metrics::MetricFamily> Gathered(const metrics::Registry& registry) {
  std::map<std::string, metrics::MetricFamily> out;
  auto families = registry.Gather();
  EXPECT_TRUE(families.ok()) << families.status().message();
  if (families.ok()) {
    for (auto& f : *families) out.emplace(f.name(), std::move(f));
  }
  return out;
}

// Member order matters: the context refers to the clock and registry, and the service needs the
// path of the directory, so those come first and are destroyed last. Each test calls Start itself,
// because one of them needs it to fail first.
struct ProcessMetricsServiceTest : ::testing::Test {
  FakeProc proc;
  asio::io_context io;
  ManualClock clock;
  metrics::Registry registry;
  ServiceContext context{io.get_executor(), clock, registry};
  ProcessMetricsService service{proc.dir.path()};
  // With 100 ticks a second, 300 ticks are 3 seconds; with pages of 4096 bytes, 100 pages are
  // 409600 bytes.
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

  // Stop is a coroutine and needs the loop to run. Polling here, before any member is destroyed,
  // lets it finish while the clock and registry still exist.
  ~ProcessMetricsServiceTest() override {
    asio::co_spawn(io, service.Stop(), asio::detached);
    io.poll();
  }
  double Value(const std::string& name) { return Gathered(registry).at(name).samples.at(0).value; }
};

TEST_F(ProcessMetricsServiceTest, RegistersTheSixFamiliesAndSamplesOnItsSchedule) {
  ASSERT_TRUE(service.Start(context).ok());
  auto families = Gathered(registry);
  std::string headers;
  for (const auto& [name, family] : families) headers += family.description->text_header;
  EXPECT_EQ(headers,
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "# HELP process_virtual_memory_bytes Virtual memory size in bytes.\n"
            "# TYPE process_virtual_memory_bytes gauge\n");
  // The loop has not run yet, so these values come from a sample taken within Start. The 300 ticks
  // are 250 user plus 50 system. The descriptor limit gets no value check, as the fake directory
  // does not set it.
  EXPECT_DOUBLE_EQ(Value("process_cpu_seconds_total"), 300 / hz);
  EXPECT_EQ(Value("process_resident_memory_bytes"), 100 * page);
  EXPECT_EQ(Value("process_virtual_memory_bytes"), 123456789);
  EXPECT_EQ(Value("process_open_fds"), 3);
  EXPECT_DOUBLE_EQ(Value("process_start_time_seconds"), 1700000000 + 1000 / hz);

  // Nothing changes between samples, and an unchanged sample writes nothing,
  // so the metrics path keeps its answer.
  const auto before = registry.Generation();
  proc.SetStat(350, 60, 200);
  std::filesystem::remove(proc.dir.File("self/fd/2"));
  // The files have changed already, but 999 ms is short of the next sample; one more millisecond
  // reaches it.
  clock.Advance(999ms);
  io.poll();
  EXPECT_EQ(registry.Generation(), before);
  clock.Advance(1ms);
  io.poll();
  EXPECT_DOUBLE_EQ(Value("process_cpu_seconds_total"), 410 / hz);
  EXPECT_EQ(Value("process_resident_memory_bytes"), 200 * page);
  EXPECT_EQ(Value("process_open_fds"), 2);
  const auto after = registry.Generation();
  clock.Advance(1s);
  io.poll();
  EXPECT_EQ(registry.Generation(), after);
}

TEST_F(ProcessMetricsServiceTest, AProcThatCannotBeReadFailsTheStartOrLaterTheSampling) {
  std::filesystem::remove(proc.dir.File("self/stat"));
  Status started = service.Start(context);
  EXPECT_EQ(started.message(), "cannot read " + proc.dir.File("self/stat") + ": No such file or directory");
  // A failed start must leave no families behind; the same service starts on the same registry
  // below.
  EXPECT_TRUE(registry.Names().empty());

  // Readable at the start, gone later: logged, the values stay as last read.
  proc.SetStat(250, 50, 100);
  ASSERT_TRUE(service.Start(context).ok());
  log::testing::CaptureLines capture;
  std::filesystem::remove(proc.dir.File("self/stat"));
  clock.Advance(1s);
  io.poll();
  EXPECT_TRUE(capture.Contains("service process metrics failed: cannot read " + proc.dir.File("self/stat")))
      << capture.Text();
  // No wait is left, so the sampling has ended and does not try again a second later.
  EXPECT_EQ(clock.Waiting(), 0u);
  EXPECT_EQ(Value("process_resident_memory_bytes"), 100 * page);
}

TEST(ProcessStartTimeTest, NeedsTheBootTime) {
  FakeProc proc;
  // Only the btime line is gone; self/stat stays valid, so the error can come from nothing else.
  proc.dir.Write("stat", "cpu  1 2 3\n");
  Result<double> started = ReadProcessStartTime(proc.dir.path());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.status().message(), proc.dir.File("stat") + ": no boot time (btime)");
}

}  // namespace
}  // namespace mailgauge::service
