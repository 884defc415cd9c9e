/*
 * Runs the process-wide logger from end to end. It starts by writing key=value lines to standard
 * error at info level, and Init moves it to a rotating file with a level given as text. The
 * fixture resets it before and after a test, as its state would otherwise carry over. Tests read
 * the output back from captured standard error, from the log files or from the CaptureLines hook,
 * and match it line by line.
 */
#include "log/log.h"

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.h"
#include "log/file_rotator.h"
#include "log/testing.h"

namespace mailgauge::log {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::StderrCapture;
using test::TempDir;
using test::WriteFile;

// This holds two capturing groups, the fraction and the zone. A pattern that embeds it must number
// its own groups from 3, as the concurrency test does.
const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))";

// The newline that ends the text adds no empty last line, so the number of lines equals the number
// of entries written.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One mebibyte and 24 hours are beyond what these tests reach by default, so the output stays in
// one file unless a smaller size is passed.
std::shared_ptr<FileRotator> RotatorIn(const TempDir& dir, std::int64_t max_size = 1 << 20) {
  return NewFileRotator(dir.File("mailgauge.log"), max_size, 24h);
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetToStartup(); }
  void TearDown() override { testing::ResetToStartup(); }
};

TEST_F(LoggerTest, StartupFormOnStandardErrorAtInfo) {
  StderrCapture err;
  Info("配置 loaded {}", 2);
  Debug("hidden");
  Warning("plain");
  const std::vector<std::string> lines = SplitLines(err.Finish());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("time=\"" + kTime + "\" level=info msg=\"配置 loaded 2\"")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("time=\"" + kTime + "\" level=warning msg=plain"))) << lines[1];
}

TEST_F(LoggerTest, InitLevelTable) {
  // Names match in any case, but nothing is trimmed and only debug, info and warn are known.
  // Everything else, "warning" and the empty text included, falls back to warn and logs two
  // warnings first, with the name in lower case: "ERROR" is shown as "error".
  struct Case {
    std::string text;
    bool debug, info;                // warnings and errors always pass
    std::optional<std::string> unknown;  // the name the two warnings show
  };
  const std::vector<Case> cases = {
      {"info", false, true, {}},       {"INFO", false, true, {}},          {"warn", false, false, {}},
      {"WaRn", false, false, {}},      {"debug", true, true, {}},          {"warning", false, false, "warning"},
      {"", false, false, ""},          {"trace", false, false, "trace"},   {"ERROR", false, false, "error"},
      {" info", false, false, " info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level \"" + c.text + "\"");
    // The fixture resets only once per test, while each case here needs a logger that has not been
    // through Init.
    testing::ResetToStartup();
    TempDir dir;
    Init(RotatorIn(dir), c.text);
    Debug("debug line");
    Info("info line");
    Warning("warning line");
    Error("error line");

    std::vector<std::string> lines = SplitLines(ReadFile(dir.File("mailgauge.log")));
    std::vector<std::string> want;
    if (c.unknown) {
      ASSERT_GE(lines.size(), 2u);
      // The two warnings come from the logger's own source file, so the caller shown is log.cpp
      // and not this test.
      const std::string prefix = R"(\[WARNING\] )" + kTime + R"(  \[/.*/log\.cpp:\d+\]:  )";
      EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "unknown log level: " + *c.unknown +
                                                        ", use default level: warn")))
          << lines[0];
      EXPECT_TRUE(std::regex_match(lines[1], std::regex(prefix + R"(support level is \[debug,info,warn\])")))
          << lines[1];
      // With the two warnings gone, the rest is compared in the same way for known and unknown
      // names.
      lines.erase(lines.begin(), lines.begin() + 2);
    }
    if (c.debug) want.push_back("debug line");
    if (c.info) want.push_back("info line");
    want.push_back("warning line");
    want.push_back("error line");
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with("]:  " + want[i])) << lines[i];
    }
  }
}

TEST_F(LoggerTest, FileLinesCarryTheCallersAbsolutePathAndLine) {
  TempDir dir;
  Init(RotatorIn(dir), "info");
  // The number is that of the very next line, so nothing may be put between this statement and the
  // Info call.
  const int line = __LINE__ + 1;
  Info("hello {}", "world");
  ErrorWithFields({{"method", std::string("GET")}, {"error", ErrorValue{"broken"}}, {"path", std::string("/healthz")}},
                  "failed: {}", 7);

  const std::vector<std::string> lines = SplitLines(ReadFile(dir.File("mailgauge.log")));
  ASSERT_EQ(lines.size(), 2u);
  const std::string file = __FILE__;
  EXPECT_EQ(file.front(), '/') << "the build must give the compiler absolute paths";
  EXPECT_TRUE(lines[0].starts_with("[INFO] ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("  [" + file + ":" + std::to_string(line) + "]:  hello world")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[ERROR] ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("]: method=GET path=/healthz  failed: 7")) << lines[1];
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardErrorAndLoggingGoesOn) {
  TempDir dir;
  WriteFile(dir.File("logs"), "a file where the log directory should be");
  const std::string path = dir.File("logs/m.log");
  Init(NewFileRotator(path, 1 << 20, 24h), "info");

  // The capture starts after Init, so it holds only what the two failing writes report: one
  // message per lost line, with no merging of repeats.
  StderrCapture err;
  Info("lost");
  Info("lost too");
  EXPECT_EQ(err.Finish(), "Failed to write to log, stat " + path + ": Not a directory\n" +
                              "Failed to write to log, stat " + path + ": Not a directory\n");

  std::filesystem::remove(dir.File("logs"));
  std::filesystem::create_directory(dir.File("logs"));
  Info("back");
  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("]:  back"));
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleaveAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  TempDir dir;
  // The size has to fit the load. It must be small enough for at least one rotation, yet the 1600
  // lines must fit into the current file and four backups, or the oldest would be dropped and the
  // final count fall short. Five files of 128 KiB leave about 400 bytes a line.
  Init(RotatorIn(dir, 128 * 1024), "info");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The worker number is captured by value because the loop variable changes while the thread is
    // still running.
    threads.emplace_back([t] {
      for (int i = 0; i < kLinesEach; ++i) {
        ErrorWithFields({{"worker", std::int64_t{t}}}, "line {} {}", i, std::string(60, 'x'));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::regex shape(R"(\[ERROR\] )" + kTime + R"(  \[/.*:\d+\]: worker=(\d+)  line (\d+) x{60})");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const std::string name : {"mailgauge.log", "mailgauge.log.1", "mailgauge.log.2", "mailgauge.log.3",
                                 "mailgauge.log.4"}) {
    if (!test::Exists(dir.File(name))) continue;
    ++files;
    for (const std::string& line : SplitLines(ReadFile(dir.File(name)))) {
      std::smatch m;
      // The whole line must match, so a torn line or two lines run together fail here.
      ASSERT_TRUE(std::regex_match(line, m, shape)) << name << ": " << line;
      // Inserting a pair twice returns false. Together with the final count of 8 * 200 = 1600,
      // this shows that each line arrived exactly once.
      EXPECT_TRUE(seen.emplace(std::stoi(m[3]), std::stoi(m[4])).second) << line;
    }
  }
  EXPECT_GE(files, 2) << "the run should have rotated at least once";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
}

TEST_F(LoggerTest, CaptureLinesHook) {
  {
    // Captures nest: the innermost one alone gets the lines, and the outer one takes over again
    // when it ends. That is why outer holds two lines and not the warning.
    testing::CaptureLines outer;
    Info("a b");
    {
      testing::CaptureLines inner;
      Warning("inner only");
      ASSERT_EQ(inner.Lines().size(), 1u);
      EXPECT_TRUE(inner.Contains("level=warning msg=\"inner only\""));
    }
    testing::SetLevel(Level::kDebug);
    Debug("now visible");
    const std::vector<std::string> lines = outer.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("time=\"" + kTime + "\" level=info msg=\"a b\""))) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("level=debug msg=\"now visible\"")) << lines[1];
  }

  TempDir dir;
  Init(RotatorIn(dir), "info");
  {
    // A capture takes lines in the form then in use, here the bracketed one, and keeps them from
    // reaching the file. Once it is gone, the file receives lines again.
    testing::CaptureLines capture;
    Info("captured");
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_TRUE(capture.Lines()[0].starts_with("[INFO] ")) << capture.Lines()[0];
    EXPECT_TRUE(capture.Lines()[0].ends_with("]:  captured"));
  }
  Info("to the file");
  const std::string text = ReadFile(dir.File("mailgauge.log"));
  EXPECT_EQ(text.find("captured"), std::string::npos);
  EXPECT_NE(text.find("]:  to the file\n"), std::string::npos);
}

}  // namespace
}  // namespace mailgauge::log
