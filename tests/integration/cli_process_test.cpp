// The binary's command line as a user meets it: help, parse errors and a
// configuration file that cannot be used. Each case is a real process in a
// private mount namespace (see mailgauge_process.h).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures/help_text.h"
#include "integration/mailgauge_process.h"

namespace mailgauge::testing {
namespace {

const char* kModules = "address: 127.0.0.1\nport: 1\nmodules:\n  default:\n    prober: smtp\n";

std::string JoinFrom(const std::vector<std::string>& lines, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

TEST(CommandLine, HelpFollowsTheStartUpLinesAndBindsNothing) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;
  p.WriteDefaultConfig(kModules);
  EXPECT_EQ(p.Run({"--help"}, {"COLUMNS=120"}), 0);
  EXPECT_EQ(p.Stdout(), "");  // no banner: nothing was set up to listen

  auto lines = p.StderrLines();
  ASSERT_GE(lines.size(), 3u) << p.Stderr();
  EXPECT_TRUE(lines[0].ends_with("level=info msg=\"配置文件路径: /etc/vesk-exporter/mailgauge.yaml\"")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("level=info msg=\"成功加载SMTP配置文件: /etc/vesk-exporter/mailgauge.yaml\""))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with("msg=\"SMTP服务器配置 - 地址: 127.0.0.1, 端口: 1, 指标路径: /metrics\"")) << lines[2];
  EXPECT_EQ(JoinFrom(lines, 3), kHelpAt120Columns);
}

TEST(CommandLine, HelpFitsEightyColumns) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;  // no default file: the start-up lines report it and go on
  EXPECT_EQ(p.Run({"--help"}, {"COLUMNS=80"}), 0);
  auto lines = p.StderrLines();
  std::size_t usage = 0;
  while (usage < lines.size() && !lines[usage].starts_with("usage: ")) ++usage;
  ASSERT_LT(usage, lines.size()) << p.Stderr();
  EXPECT_TRUE(lines[1].ends_with("msg=\"加载配置文件错误: config file not found: /etc/vesk-exporter/mailgauge.yaml "
                                 "(also tried /etc/vesk-exporter/mailgauge.yml)\""))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with("level=warning msg=\"使用默认配置\"")) << lines[2];
  int wrapped = 0;
  for (std::size_t i = usage; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 80u) << lines[i];
    if (lines[i].starts_with(std::string(32, ' ')) && !lines[i - 1].ends_with("  ")) ++wrapped;
  }
  EXPECT_EQ(wrapped, 2);  // the texts of --help and --insecure
}

TEST(CommandLine, ParseErrorsEndWithStatusOneAndOneLine) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  struct Case {
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {{"-h"}, "mailgauge: error: unknown short flag '-h', try --help"},
      {{"-c", "/tmp/x.yaml"}, "mailgauge: error: unknown short flag '-c', try --help"},
      {{"--config", "/tmp/x.yaml"}, "mailgauge: error: unknown long flag '--config', try --help"},
      {{"--insecure", "--insecure"}, "mailgauge: error: flag 'insecure' cannot be repeated, try --help"},
      {{"--use_ratelimit=false"}, "mailgauge: error: unexpected false, try --help"},
      {{"--rate_limit_interval"}, "mailgauge: error: expected argument for flag '--rate_limit_interval', try --help"},
      {{"--help", "--bogus"}, "mailgauge: error: unknown long flag '--bogus', try --help"},
      {{"stray"}, "mailgauge: error: unexpected stray, try --help"},
  };
  for (const auto& c : cases) {
    MailgaugeProcess p;
    EXPECT_EQ(p.Run(c.args), 1) << c.line;
    auto lines = p.StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST(CommandLine, AnUnusableModuleFileEndsSetUp) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;
  std::string broken = p.WriteFile("broken.yaml", "modules: [unclosed\n");
  std::string no_ca = p.WriteFile("no-ca.yaml", "modules:\n  m:\n    smtp:\n      tls_config:\n        ca_file: /nonexistent/ca.pem\n");
  struct Case {
    std::string path;
    std::string last_line_prefix;
  };
  const Case cases[] = {
      {"/nonexistent/m.yaml", "config file not found: /nonexistent/m.yaml (also tried /nonexistent/m.yml)"},
      {"/nonexistent/m.conf", "config file not found: /nonexistent/m.conf"},
      {broken, "error parsing config file: "},
      // A file tls_config names is read at start-up.
      {no_ca, "error parsing config file: yaml: type mismatch: line 5: modules.m.smtp.tls_config: ca_file: open "
              "/nonexistent/ca.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    MailgaugeProcess run;
    EXPECT_EQ(run.Run({"--config.file=" + c.path}), 1) << c.path;
    auto lines = run.StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.last_line_prefix)) << lines.back();
    EXPECT_EQ(lines.back().find("msg="), std::string::npos) << "the bare error text comes last";
    EXPECT_NE(run.Stderr().find("msg=\"Error loading SMTP config: " + lines.back().substr(0, 20)), std::string::npos)
        << run.Stderr();
    EXPECT_NE(run.Stderr().find("level=error msg=\"服务器设置失败: "), std::string::npos);
    EXPECT_EQ(run.LogFile(), "");  // the log file is set up only after the modules load
  }
}

// The server settings carry the listener's logins and TLS, so a default file
// that is there but does not parse must stop the start, not serve without
// them; the error names the file and the line.
TEST(CommandLine, ADefaultFileThatDoesNotParseEndsTheStart) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  const std::string kDefault = "/etc/vesk-exporter/mailgauge.yaml";
  struct Case {
    const char* name;
    std::string default_file;
    bool named_file;  // whether --config.file names another, usable file
    std::string error;  // the start of the last line, after the file's name
  };
  const Case cases[] = {
      {"a day unit in max_age", std::string(kModules) + "log: {max_age: 1w}\n", false,
       "yaml: type mismatch: line 6: log.max_age: "},
      {"a web_config_file that is not text", "web_config_file: [web.yml]\n", true,
       "yaml: type mismatch: line 1: web_config_file: "},
      {"a broken default file beside another module file", "port: 9125\nmodules: [\n", true, "yaml: line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailgaugeProcess p;
    p.WriteDefaultConfig(c.default_file);
    std::vector<std::string> args;
    if (c.named_file) args.push_back("--config.file=" + p.WriteFile("named.yaml", kModules));
    EXPECT_EQ(p.Run(args, {}, std::chrono::seconds(10)), 1);
    const std::vector<std::string> lines = p.StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("error parsing server settings file " + kDefault + ": " + c.error))
        << lines.back();
    EXPECT_EQ(p.Stdout().find("Listening"), std::string::npos) << p.Stdout();
  }
}

// A refused raise of the open-files limit is not fatal but is said.
TEST(CommandLine, AnOpenFilesLimitThatCannotBeRaisedIsLogged) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 64u);
  rlimit lowered = saved;
  lowered.rlim_cur = 64;  // below the hard limit, so the binary tries to raise it
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  MailgaugeProcess p;
  // A sanitizer's runtime would refuse to come after the preloaded library.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  const int status = p.Run({"--help"}, {"LD_PRELOAD=" MAILGAUGE_REFUSE_OPEN_FILES_LIMIT,
                                        "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(status, 0);
  EXPECT_NE(p.Stderr().find("level=warning msg=\"Could not raise the open-files limit: setrlimit from 64 to " +
                            std::to_string(saved.rlim_max) + ": Operation not permitted\""),
            std::string::npos)
      << p.Stderr();
}

}  // namespace
}  // namespace mailgauge::testing
