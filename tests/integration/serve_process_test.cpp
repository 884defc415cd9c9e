// The binary serving HTTP: the routes as a client sees them, the log file,
// orderly ends on signals, and the failures that end it early. Each test is a
// real process in a private mount namespace (see mailgauge_process.h).
#include <chrono>
#include <csignal>
#include <regex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/exposition_text.h"
#include "integration/http_get.h"
#include "integration/mailgauge_process.h"

namespace mailgauge::testing {
namespace {

// What follows the address and the port in every test's configuration.
std::string Settings(const std::string& extra = "") {
  // The extra text goes first, as top-level keys, and must end in a line feed. The modules come
  // last so that a caller can append another one, indented by two spaces, to the result.
  return extra +
         "log:\n  level: info\n"
         "modules:\n"
         "  default:\n    prober: smtp\n    timeout: 3s\n"
         "  secured:\n    prober: smtp\n    smtp:\n      auth:\n        username: probe-user\n"
         "        password: topsecret\n";
}

// The pattern has to match a whole line; a line that merely contains it does not count.
bool HasLine(const std::vector<std::string>& lines, const std::regex& pattern) {
  for (const auto& line : lines) {
    if (std::regex_match(line, pattern)) return true;
  }
  return false;
}

// One line of the log file: level, time, caller, message.
std::regex LogLine(const std::string& level, const std::string& source, const std::string& message) {
  // The arguments are inserted as regular expressions, so callers escape literal dots, as in
  // "src/main\\.cpp". The caller is an absolute path with at least one directory before the
  // source, and the fraction of a second may be missing or have up to nine digits.
  return std::regex("\\[" + level +
                    "\\] \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{1,9})?(Z|[+-]\\d\\d:\\d\\d)  "
                    "\\[/\\S+/" + source + ":\\d+\\]:  " + message);
}

// Walks one process through its routes, then ends it and reads the log. The unknown modules are
// requested before the metrics, because the counter is checked against their number.
TEST(Serving, RoutesLogFileAndAnOrderlyEndOnSigterm) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;
  ASSERT_TRUE(p.Serve(Settings())) << p.Stderr();
  const std::uint16_t port = p.port();
  // The comparison covers the whole of standard output, so anything printed besides the banner
  // fails.
  EXPECT_EQ(p.Stdout(), "Listening and serving mailgauge on [http://127.0.0.1:" + std::to_string(port) + "]\n");

  // The landing page and the 404 answer of the catch-all.
  for (const char* target : {"/", "/?x=1"}) {
    // The query plays no part in choosing the route, so "/?x=1" is still the landing page.
    HttpAnswer page = Fetch(port, target);
    EXPECT_EQ(page.status, 200) << target;
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=UTF-8");
    EXPECT_NE(page.body.find("<title>mailgauge</title>"), std::string::npos);
  }
  // Two of these are near misses of real routes: a trailing slash or an extra letter must not
  // reach the health or metrics handler.
  for (const char* target : {"/index.html", "/healthz/", "/metricsx"}) {
    HttpAnswer missing = Fetch(port, target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(missing.Header("x-content-type-options"), "nosniff");
  }
  // A doubled slash is answered with a redirect to the cleaned path, and the query survives it.
  HttpAnswer moved = Fetch(port, "//healthz?a=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("location"), "/healthz?a=1");

  for (const char* method : {"GET", "POST"}) {
    HttpAnswer health = Fetch(port, "/healthz", method);
    EXPECT_EQ(health.status, 200) << method;
    EXPECT_EQ(health.Header("content-type"), "application/json");
    EXPECT_EQ(health.body, "{\"status\":\"ok\",\"message\":\"mailgauge is running normally.\"}\n");
  }
  HttpAnswer icon = Fetch(port, "/favicon.ico", "POST");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body.size(), 4286u);
  EXPECT_EQ(icon.Header("content-type"), "image/x-icon");

  HttpAnswer config = Fetch(port, "/config");
  EXPECT_EQ(config.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(config.body.find("用户名: probe-user\n    密码: <hidden>"), std::string::npos) << config.body;
  // The password must not appear anywhere on the page, not just be masked in its own field.
  EXPECT_EQ(config.body.find("topsecret"), std::string::npos);

  // Unknown modules: 400 with the quoted name, counted on the metrics path.
  for (int i = 0; i < 2; ++i) {
    // The configured module is "default"; the capital letter makes this name unknown, since names
    // are compared with case.
    HttpAnswer unknown = Fetch(port, "/probe?target=127.0.0.1:25&module=Default");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, "Unknown module \"Default\"\n");
    EXPECT_EQ(unknown.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(unknown.Header("x-content-type-options"), "nosniff");
  }
  HttpAnswer exported = Fetch(port, "/metrics");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  auto samples = ParseSamples(exported.body);
  EXPECT_EQ(samples["smtp_module_unknown_total"], 2);
  EXPECT_EQ(samples["mailgauge_config_last_reload_successful"], 1);
  EXPECT_GT(samples["mailgauge_config_last_reload_success_timestamp_seconds"], 1.6e9);
  // Labels are cut off at the brace, so mailgauge_build_info is compared by name alone. The
  // samples come out of a map in name order, so the expected list has to be kept sorted. Equality
  // also proves that no process_ family is served by default.
  std::vector<std::string> families;
  for (const auto& [name, value] : samples) families.push_back(name.substr(0, name.find('{')));
  EXPECT_EQ(families, (std::vector<std::string>{"mailgauge_build_info",
                                                "mailgauge_config_last_reload_success_timestamp_seconds",
                                                "mailgauge_config_last_reload_successful",
                                                "smtp_module_unknown_total"}));

  // No target: an ordinary answer with the failure on standard error.
  HttpAnswer no_target = Fetch(port, "/probe");
  EXPECT_EQ(no_target.status, 200);
  auto probe_samples = ParseSamples(no_target.body);
  EXPECT_EQ(probe_samples["probe_success"], 0);
  EXPECT_EQ(probe_samples["probe_message_sent"], 0);
  EXPECT_EQ(probe_samples["probe_dns_lookup_time_seconds"], 0);
  EXPECT_TRUE(HasLine(p.StderrLines(),
                      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to parse target address: .+)")))
      << p.Stderr();

  // The log is read only after the exit, when its closing line has been written.
  EXPECT_EQ(p.Terminate(), 0);
  auto log = p.LogLines();
  // This text becomes part of a regular expression, so the dots of the address are escaped.
  std::string where = "127\\.0\\.0\\.1:" + std::to_string(port);
  EXPECT_TRUE(HasLine(log, LogLine("INFO", "src/server/server\\.cpp", "Server is running on " + where))) << p.LogFile();
  EXPECT_TRUE(HasLine(log, LogLine("INFO", "src/server/server\\.cpp",
                                   "Using command-line parameters to override configuration parameters")));
  // The spelling here and in the next pattern is matched exactly as the program logs it; changing
  // it on one side only breaks the test.
  EXPECT_TRUE(HasLine(log, LogLine("INFO", "src/server/server\\.cpp", "mailgauge sucessfully setup\\. SetUp running\\.")));
  EXPECT_TRUE(HasLine(log, LogLine("INFO", "src/server/server\\.cpp", "Runing  mailgauge")));
  // The log carries the bare name, while the HTTP answer above puts it in quotes.
  EXPECT_TRUE(HasLine(log, LogLine("WARNING", "src/server/routes\\.cpp", "Unknown module requested: Default")));
  EXPECT_TRUE(HasLine(log, LogLine("INFO", "\\S+\\.cpp", "service received signal: terminated")));
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::regex_match(log.back(), LogLine("INFO", "src/main\\.cpp", "服务器已退出"))) << log.back();
  // Before the log file was set up, messages went to standard error only.
  EXPECT_EQ(p.LogFile().find("Loaded SMTP config file"), std::string::npos);
  EXPECT_NE(p.Stderr().find("Loaded SMTP config file: /etc/vesk-exporter/mailgauge.yaml"), std::string::npos);
}

// Whatever a request line can carry reaches its route, and the query is
// decoded leniently: undecodable pairs skipped, the first value of a key
// counting. Probes of a closed port fail fast; what matters is that they ran.
TEST(Serving, QueriesAreDecodedLenientlyAndRoutedOnThePath) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  // The port was released again, so a connection to it is normally refused at once.
  std::string closed = std::to_string(FreePort());
  MailgaugeProcess p;
  ASSERT_TRUE(p.Serve(Settings() + "  plain:\n    prober: smtp\n    timeout: 3s\n")) << p.Stderr();
  const std::uint16_t port = p.port();
  struct Case {
    std::string target;
    // The protocol tells which target was used: 6 for [::1] and 4 for 127.0.0.1.
    double ip_protocol;  // of the probe that ran
  };
  // In the second case the broken pair x=%zz is dropped and the rest is kept. In the third the
  // first target cannot be decoded, so the next one counts, giving 4. In the fourth the first
  // module wins; had "nothere" been taken, the status would be 400 instead of 200.
  const Case cases[] = {
      {"/probe?module=plain&target=[::1]:" + closed, 6},
      {"/probe?module=plain&target=127.0.0.1:" + closed + "&x=%zz", 4},
      {"/probe?module=plain&target=%zz&target=127.0.0.1:" + closed, 4},
      {"/probe?target=[::1]:" + closed + "&module=plain&module=nothere", 6},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = Fetch(port, c.target);
    EXPECT_EQ(answer.status, 200) << c.target << ": " << answer.body;
    auto samples = ParseSamples(answer.body);
    EXPECT_EQ(samples["probe_ip_protocol"], c.ip_protocol) << c.target << ": " << answer.body;
  }
  // The name holds raw UTF-8 bytes without percent-encoding, and they must come back unchanged in
  // the message.
  HttpAnswer unknown = Fetch(port, "/probe?module=n\xc3\xa9&target=x");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "Unknown module \"n\xc3\xa9\"\n");
  HttpAnswer exported = Fetch(port, "/metrics?x=%zz");
  EXPECT_EQ(exported.status, 200);
  // Only the request just above named an unknown module, so 1 also shows that none of the four
  // cases was counted as one.
  EXPECT_EQ(ParseSamples(exported.body)["smtp_module_unknown_total"], 1) << exported.body;
  // Leniency ends at the query: a broken escape in the path does not reach the metrics route.
  EXPECT_EQ(Fetch(port, "/metrics%zz").status, 404);
  EXPECT_EQ(p.Terminate(), 0);
}

TEST(Serving, SigintEndsInOrderAndASecondSignalDoesNoHarm) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;
  ASSERT_TRUE(p.Serve(Settings())) << p.Stderr();
  p.Signal(SIGINT);
  // Sent without waiting for the first to take effect. The end must still be orderly, with status
  // 0 and the usual closing log line.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
  auto log = p.LogLines();
  EXPECT_TRUE(HasLine(log, LogLine("INFO", "\\S+\\.cpp", "service received signal: interrupt"))) << p.LogFile();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::regex_match(log.back(), LogLine("INFO", "src/main\\.cpp", "服务器已退出"))) << log.back();
}

TEST(Serving, AnAddressInUseEndsTheProcess) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  boost::asio::io_context io;
  // Port 0 lets the kernel choose. The acceptor lives until the end of the test, so the port stays
  // taken while the process tries to bind it.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = taken.local_endpoint().port();
  MailgaugeProcess p;
  // The configuration is written by hand because WriteServingConfig would pick a free port.
  p.WriteDefaultConfig("address: 127.0.0.1\nport: " + std::to_string(port) + "\n" + Settings());
  EXPECT_EQ(p.Run({}), 1);
  std::string error = "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: Address already in use";
  auto lines = p.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), error);
  auto log = p.LogLines();
  // The message ends in a line feed of its own, so an empty line follows.
  auto at = std::find_if(log.begin(), log.end(), [](const std::string& l) { return l.find("ListenAndServe Error: ") != std::string::npos; });
  // Stops the test before the iterator is dereferenced; the check on the line after it serves the
  // same purpose.
  ASSERT_NE(at, log.end()) << p.LogFile();
  EXPECT_TRUE(at->starts_with("[ERROR] ")) << *at;
  EXPECT_TRUE(at->ends_with("  ListenAndServe Error: " + error)) << *at;
  ASSERT_NE(at + 1, log.end());
  EXPECT_EQ(*(at + 1), "");
  EXPECT_TRUE(HasLine(log, LogLine("ERROR", "src/main\\.cpp", "服务器运行失败: " + std::regex_replace(error, std::regex("\\."), "\\."))))
      << p.LogFile();
}

// The listen address is the address, a colon and the port as written: an
// IPv6 address needs its brackets in the file, none are added.
TEST(Serving, AnIpv6AddressWithoutBracketsEndsTheProcess) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;
  // The port need not be free, because the address is rejected before anything is bound.
  p.WriteDefaultConfig("address: \"::1\"\nport: 9\n" + Settings());
  EXPECT_EQ(p.Run({}), 1);
  // The banner is printed before the attempt to listen, so it appears even though the start fails.
  EXPECT_EQ(p.Stdout(), "Listening and serving mailgauge on [http://::1:9]\n");
  auto lines = p.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "listen tcp: address ::1:9: too many colons in address");
}

// The clash shows when the second of the two routes is registered: the
// routes after the banner fail after it.
TEST(Serving, AMetricsPathTakenByAnotherRouteFailsSetUp) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  struct Case {
    const char* path;
    bool after_banner;
  };
  // The probe and health routes are registered before the banner, the landing page, configuration
  // and icon routes after it. Moving a registration across the banner in the program changes the
  // expected flag here.
  for (const Case c : {Case{"/probe", false}, Case{"/healthz", false}, Case{"/", true}, Case{"/config", true},
                       Case{"/favicon.ico", true}}) {
    // Names the path in every failure message of this round.
    SCOPED_TRACE(c.path);
    MailgaugeProcess p;
    p.WriteServingConfig(Settings(std::string("metricsPath: ") + c.path + "\n"));
    EXPECT_EQ(p.Run({"--use_ratelimit"}), 1);
    auto lines = p.StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("invalid metrics path \"") + c.path + "\": the path is taken by another route");
    // Route clashes are found after the log file was set up, so the error is in the log as well as
    // on standard error.
    EXPECT_NE(p.LogFile().find("SetUp error: invalid metrics path"), std::string::npos) << p.LogFile();
    EXPECT_EQ(p.Stdout(), c.after_banner ? "Listening and serving mailgauge on [http://127.0.0.1:" +
                                               std::to_string(p.port()) + "]\n"
                                         : "");
    // No clash may get as far as serving, whichever side of the banner it falls on.
    EXPECT_EQ(p.LogFile().find("Server is running on"), std::string::npos);
  }
}

TEST(Serving, AConfiguredMetricsPathMovesTheMetrics) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;
  ASSERT_TRUE(p.Serve(Settings("metricsPath: /stats\n"))) << p.Stderr();
  const std::uint16_t port = p.port();
  EXPECT_EQ(Fetch(port, "/stats").status, 200);
  // The metrics are moved, not served twice: the default path is an ordinary 404 now.
  EXPECT_EQ(Fetch(port, "/metrics").status, 404);
  // The link on the landing page has to follow the configured path.
  EXPECT_NE(Fetch(port, "/").body.find("<a href=\"/stats\">"), std::string::npos);
  EXPECT_EQ(p.Terminate(), 0);
}

TEST(Serving, TheLimiterRefusesTheFourthRequestOfABucketOfThree) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;
  // With an interval of an hour, no token should come back while the test runs, so the count does
  // not depend on its speed.
  ASSERT_TRUE(p.Serve(Settings(), {"--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1h"}))
      << p.Stderr();
  const std::uint16_t port = p.port();
  // Three different routes use up the bucket, which shows that they share one and do not have one
  // each.
  EXPECT_EQ(Fetch(port, "/healthz").status, 200);
  EXPECT_EQ(Fetch(port, "/favicon.ico").status, 200);
  EXPECT_EQ(Fetch(port, "/metrics").status, 200);
  // This path has no route, yet the answer is 429 and not 404: the limiter decides before the
  // routing does.
  HttpAnswer refused = Fetch(port, "/nothing");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "rate limited");
  EXPECT_EQ(refused.Header("content-type"), "text/html");
  EXPECT_EQ(p.Terminate(), 0);
}

// Serving without the limit that was asked for would fail open.
TEST(Serving, ALimiterThatCannotBeMadeStopsTheStart) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;
  p.WriteServingConfig(Settings());
  // Both values are zero, but the error names only the limit. Run is used instead of Serve because
  // the process is expected to end by itself.
  EXPECT_EQ(p.Run({"--use_ratelimit", "--rate_limit_size=0", "--rate_limit_interval=0"}), 1);
  auto lines = p.StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ratelimit middleware init error: limit must be greater than zero");
  EXPECT_TRUE(HasLine(p.LogLines(), LogLine("ERROR", "src/server/server\\.cpp",
                                            "SetUp error: ratelimit middleware init error: limit must be greater "
                                            "than zero")))
      << p.LogFile();
  // The failure comes before the banner, so nothing claims that the server is listening.
  EXPECT_EQ(p.Stdout(), "");
}

// process_metrics: true adds the six families every client library serves;
// without it the metrics path serves the four alone (see the first test).
TEST(Serving, ProcessMetricsWhenSwitchedOn) {
  SKIP_UNLESS_PROCESS_TESTS_CAN_RUN();
  MailgaugeProcess p;
  ASSERT_TRUE(p.Serve(Settings("process_metrics: true\n"))) << p.Stderr();
  HttpAnswer exported = Fetch(p.port(), "/metrics");
  EXPECT_EQ(exported.status, 200);
  auto samples = ParseSamples(exported.body);
  std::vector<std::string> families;
  for (const auto& [name, value] : samples) families.push_back(name.substr(0, name.find('{')));
  // In name order the six process_ families fall between the mailgauge_ ones and
  // smtp_module_unknown_total.
  EXPECT_EQ(families, (std::vector<std::string>{"mailgauge_build_info",
                                                "mailgauge_config_last_reload_success_timestamp_seconds",
                                                "mailgauge_config_last_reload_successful",
                                                "process_cpu_seconds_total",
                                                "process_max_fds",
                                                "process_open_fds",
                                                "process_resident_memory_bytes",
                                                "process_start_time_seconds",
                                                "process_virtual_memory_bytes",
                                                "smtp_module_unknown_total"}));
  // The floor of a million guards the unit: a few thousand, as a figure in kilobytes or pages
  // would give, fails.
  EXPECT_GT(samples["process_resident_memory_bytes"], 1e6);
  EXPECT_GT(samples["process_virtual_memory_bytes"], samples["process_resident_memory_bytes"]);
  EXPECT_GE(samples["process_open_fds"], 4);  // the standard three and the listener at least
  EXPECT_GE(samples["process_max_fds"], samples["process_open_fds"]);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time has to lie within the last two minutes. The second allowed beyond now leaves
  // room for rounding in the reported value.
  EXPECT_GT(samples["process_start_time_seconds"], now - 120);
  EXPECT_LE(samples["process_start_time_seconds"], now + 1);
  // The samples carry only names and values, so the declared type is looked up in the raw text.
  EXPECT_NE(exported.body.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_EQ(p.Terminate(), 0);
}

}  // namespace
}  // namespace mailgauge::testing
