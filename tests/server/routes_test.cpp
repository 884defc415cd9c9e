// The route handlers and the middleware chain, called directly.
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fixtures/certs.h"
#include "fixtures/dns_servers.h"
#include "fixtures/scripted_smtp_server.h"
#include "fixtures/smtp_server_process.h"
#include "fixtures/temp_dir.h"
#include "log/file_rotator.h"
#include "log/log.h"
#include "log/testing.h"
#include "metrics/metrics.h"
#include "pages/landing_page.h"
#include "probe/tls_client.h"
#include "probe/transcript.h"
#include "service/rate_limiter.h"
#include "server/middleware.h"
#include "server/routes.h"
#include "smtp/base64.h"

namespace mailgauge::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one handler to its end on a private io_context and hands back the response; an exception
// thrown in the handler comes out of get(). The target is split by hand as a server would do it:
// "/probe?target=a:25" gives the path "/probe" and the raw query "target=a:25".
http::Response Call(const http::Handler& handler, const std::string& target, const std::string& method = "GET",
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request request;
  request.message.method_string(method);
  for (const auto& [name, value] : headers) request.message.set(name, value);
  request.message.target(target);
  // Without a "?" this is npos: substr then takes the whole target as the path, and raw_query
  // keeps its default.
  auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.raw_query = target.substr(question + 1);
  asio::io_context io;
  http::Context context;
  context.executor = io.get_executor();
  auto answer = asio::co_spawn(io, handler(request, context), asio::use_future);
  // The coroutine makes progress only inside run(), on this same thread. Waiting on the future
  // first would block for ever; once run() is out of work the future is ready.
  io.run();
  return answer.get();
}

// The log goes to a file in the program's line format, as after set-up.
class RoutesTest : public ::testing::Test {
 protected:
  // gtest calls this once, before the first test of the suite, so the tests share one log set-up.
  static void SetUpTestSuite() {
    // Static because the logger goes on using the file in this directory long after the function
    // has returned; a plain local would be destroyed on return.
    static testing::TempDir log_dir;
    log::Init(log::NewFileRotator(log_dir.File("test.log"), 1 << 20, 24h), "info");
  }

  // Puts the YAML through the parser and the resolver before it reaches store_. The ASSERT leaves
  // only this helper: with bad YAML the test is marked as failed but runs on, with store_ as it
  // was before the call.
  void LoadModules(const std::string& yaml) {
    auto modules = std::make_shared<config::Config>();
    Status loaded = config::ParseConfig(yaml, *modules);
    // Resolving is skipped after a parse error, so the message reported below is that of the first
    // step that failed.
    if (loaded.ok()) loaded = config::ResolveConfig(*modules, probe::NewClientContext);
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    store_.Replace(std::move(modules));
  }

  // gtest builds a new fixture for each test, so modules loaded by one test are not seen by the
  // next.
  config::SafeConfig store_;
  // Serves just to open an acceptor in a test; handlers run on the io_context that Call makes for
  // itself.
  asio::io_context io_;
  probe::Prober prober_;
};

// The one configured module is "tls". A missing and an empty module parameter both fall back to
// "default", which does not exist here, and "TLS" shows that names are matched by case.
TEST_F(RoutesTest, UnknownModuleIsCountedLoggedEscapedAndAnswered400) {
  LoadModules("modules:\n  tls:\n    prober: smtp\n");
  auto handler = ProbeHandler(store_, prober_);
  struct Case {
    const char* target;
    const char* body;
    const char* logged;
  };
  // The same name is written in two ways. x%0A%5BERROR%5D+y%22 decodes to an x, a line feed and
  // [ERROR] y". The body puts the name in quotes and so escapes the quote as well as the line
  // feed; the log line has no quotes around it and escapes just the line feed.
  const Case cases[] = {
      {"/probe?target=a:25", "Unknown module \"default\"\n", "Unknown module requested: default"},
      {"/probe?target=a:25&module=", "Unknown module \"default\"\n", "Unknown module requested: default"},
      {"/probe?module=TLS", "Unknown module \"TLS\"\n", "Unknown module requested: TLS"},
      {"/probe?module=x%0A%5BERROR%5D+y%22", "Unknown module \"x\\n[ERROR] y\\\"\"\n",
       "Unknown module requested: x\\n[ERROR] y\""},
      {"/probe?module=%E6%A8%A1%1B", "Unknown module \"模\\x1b\"\n", "Unknown module requested: 模\\x1b"},
      // A backslash typed by the client is not a line feed escaped.
      {"/probe?module=a%5Cnb", "Unknown module \"a\\\\nb\"\n", "Unknown module requested: a\\\\nb"},
  };
  for (const auto& c : cases) {
    // The counter outlives a single request and grows from row to row, so the check is on the
    // increase by one and not on a fixed value.
    double before = metrics::Exporter().module_unknown_total.Value();
    // Made anew for each row, so that the count of one line below covers this request alone.
    log::testing::CaptureLines capture;
    http::Response r = Call(handler, c.target);
    EXPECT_EQ(r.status, 400u) << c.target;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(metrics::Exporter().module_unknown_total.Value(), before + 1);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.target;  // never split into two lines
    EXPECT_TRUE(lines[0].starts_with("[WARNING] ")) << lines[0];
    // Matching from the end of the line prefix to the end of the line proves that nothing is added
    // before or after the message.
    EXPECT_TRUE(lines[0].ends_with(std::string("]:  ") + c.logged)) << lines[0];
  }
}

TEST_F(RoutesTest, ProbeAnswersOnlyTheProbeGaugesOfThisRequest) {
  LoadModules("modules:\n  default:\n    prober: smtp\n    timeout: 2s\n");
  // A port nothing listens on: the probe fails fast at its connection.
  asio::ip::tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system pick a free port. It has to be read before close(), since a closed
  // acceptor has no local endpoint to report.
  std::string target = "127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();

  http::Response r = Call(ProbeHandler(store_, prober_), "/probe?target=" + target);
  // A failed probe is still a 200: the outcome is told by probe_success, and an error status would
  // lose the gauges.
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_NE(r.body.find("\nprobe_success 0\n"), std::string::npos) << r.body;
  // The address was settled before the connection was tried, so the protocol is known although the
  // probe failed.
  EXPECT_NE(r.body.find("\nprobe_ip_protocol 4\n"), std::string::npos) << r.body;
  // No reply was ever read from a server, which the gauge tells apart from a real status code by
  // -1.
  EXPECT_NE(r.body.find("\nprobe_smtp_status_code -1\n"), std::string::npos);
  // The program's own metrics belong to the /metrics answer and must not be mixed into a probe's.
  EXPECT_EQ(r.body.find("mailgauge_"), std::string::npos);
  EXPECT_EQ(r.body.find("smtp_module_unknown_total"), std::string::npos);

  // Without a target the probe fails before any lookup: nothing of the
  // request before leaks into this answer.
  http::Response empty = Call(ProbeHandler(store_, prober_), "/probe");
  EXPECT_EQ(empty.status, 200u);
  // The request before set this gauge to 4, so a 0 here shows that the gauges are made afresh for
  // each request.
  EXPECT_NE(empty.body.find("\nprobe_ip_protocol 0\n"), std::string::npos) << empty.body;
  EXPECT_NE(empty.body.find("\nprobe_dns_lookup_time_seconds 0\n"), std::string::npos);
}

TEST_F(RoutesTest, ATimeOutNearTheLargestDurationStillProbes) {
  // Its deadline lies beyond the clock's end: it must not wrap into the past.
  mailgauge::testing::ScriptedSmtpServer server;
  // A signed 64-bit count of nanoseconds ends a little after 2562047 hours and 47 minutes. The
  // time-out itself therefore still fits, but added to a clock that has run for longer than those
  // 47 minutes it would overflow.
  LoadModules(
      "modules:\n  default:\n    prober: smtp\n    timeout: 2562047h\n"
      "    smtp: {ehlo: probe.test, mail_from: a@example.com, mail_to: b@example.com}\n");
  // Success needs the whole conversation to run, which a deadline already in the past would have
  // cut off.
  http::Response r = Call(ProbeHandler(store_, prober_), "/probe?target=" + server.Target());
  EXPECT_NE(r.body.find("\nprobe_success 1\n"), std::string::npos) << r.body;
}

// The answer of a probe whose module and request ask for none of the
// additions, with the two timings that vary from run to run blanked.
std::string Normalised(std::string body) {
  for (const char* name : {"probe_duration_seconds ", "probe_dns_lookup_time_seconds "}) {
    // The line feed in front ties the match to a sample line; in the HELP and TYPE lines the name
    // follows a space. The space that ends each name keeps a longer metric name from matching.
    const std::size_t at = body.find(std::string("\n") + name);
    if (at == std::string::npos) continue;
    // Skips the line feed and the name with its space, so value is the first character of the
    // number.
    const std::size_t value = at + 1 + std::strlen(name);
    // "probe_duration_seconds 0.0123" becomes "probe_duration_seconds T". If no line feed
    // followed, the count would be so large that replace() would stop at the end of the body.
    body.replace(value, body.find('\n', value) - value, "T");
  }
  return body;
}

// The settings of a module without its name: the caller writes the "  name:" line before it, and
// the four spaces of indentation place these keys under that name.
const char kProbeModule[] =
    "    prober: smtp\n    timeout: 5s\n"
    "    smtp: {ehlo: probe.test, mail_from: a@example.com, mail_to: b@example.com}\n";

// Compares a plain probe with one whose module turns step_metrics off in so many words, and with
// debug values that do not ask for a transcript.
TEST_F(RoutesTest, WithoutTheAdditionsTheAnswerIsUnchanged) {
  mailgauge::testing::ScriptedSmtpServer server;
  LoadModules(std::string("modules:\n  default:\n") + kProbeModule +
              "  off:\n    prober: smtp\n    timeout: 5s\n"
              "    smtp: {ehlo: probe.test, mail_from: a@example.com, mail_to: b@example.com, step_metrics: false}\n");
  const http::Response plain = Call(ProbeHandler(store_, prober_), "/probe?target=" + server.Target());
  // Must hold before the comparison: two probes that failed alike would also give equal answers
  // and prove nothing.
  ASSERT_NE(plain.body.find("\nprobe_success 1\n"), std::string::npos) << plain.body;
  // Neither "1" nor "TRUE" counts as a yes; the tests that want the transcript write debug=true in
  // lower case.
  for (const char* query : {"&module=off", "&debug=false", "&debug=1", "&debug=TRUE"}) {
    const http::Response other = Call(ProbeHandler(store_, prober_), "/probe?target=" + server.Target() + query);
    EXPECT_EQ(Normalised(other.body), Normalised(plain.body)) << query;
    EXPECT_EQ(other.headers, plain.headers) << query;
  }
}

TEST_F(RoutesTest, DebugAnswersTheTranscriptThenTheMetrics) {
  mailgauge::testing::ScriptedSmtpServer::Options options;
  // Offering 8BITMIME here is what makes the client add BODY=8BITMIME to the MAIL line expected
  // below.
  options.replies["EHLO"] = "250-scripted.test\r\n250-SIZE 1000\r\n250 8BITMIME\r\n";
  // The refusal ends the delivery at RCPT, so the expected list has no data step but still closes
  // with QUIT.
  options.replies["RCPT"] = "550 5.1.1 No such user\r\n";
  mailgauge::testing::ScriptedSmtpServer server(options);
  LoadModules(std::string("modules:\n  m:\n") + kProbeModule);
  const http::Response r = Call(ProbeHandler(store_, prober_), "/probe?module=m&debug=true&target=" + server.Target());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("Probe of \"" + server.Target() + "\" with module \"m\":\n")) << r.body;
  // Every line of the transcript opens with its offset from the probe's start.
  const std::string transcript = r.body.substr(0, r.body.find("\nMetrics:\n"));
  std::vector<std::string> lines;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    // The heading has no offset. It is let through only while no line has been stored, so the same
    // words further down would fail the check below.
    if (lines.empty() && line.starts_with("Probe of ")) continue;
    const std::size_t close = line.find("s] ");
    ASSERT_TRUE(line.starts_with("[") && close != std::string::npos) << line;
    // Cuts the offset and the three characters that close it: "[0.012s] step mail" is stored as
    // "step mail".
    lines.push_back(line.substr(close + 3));
  }
  // Compared as prefixes, in order. The server's line is shown as it came, with 5.1.1, while the
  // failure message names the code 550 and the text without the enhanced code.
  const std::vector<std::string> expected = {
      "step resolve",
      "resolved in",  // prefix: the time varies
      "step connect",
      "step greeting",
      "S: 220 scripted.test ESMTP",
      "step ehlo",
      "C: EHLO probe.test",
      "S: 250-scripted.test",
      "S: 250-SIZE 1000",
      "S: 250 8BITMIME",
      "step mail",
      "C: MAIL FROM:<a@example.com> BODY=8BITMIME",
      "S: 250 2.1.0 ok",
      "step rcpt",
      "C: RCPT TO:<b@example.com>",
      "S: 550 5.1.1 No such user",
      "failed: RCPT TO failed: SMTP error 550: No such user",
      "step quit",
      "C: QUIT",
      "S: 221 2.0.0 bye",
      "probe failed after",
  };
  // Has to be an ASSERT: the loop below indexes expected by the position in lines and would run
  // past its end if there were more lines.
  ASSERT_EQ(lines.size(), expected.size()) << transcript;
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << lines[i];
  // Checks the part of the "resolved in" line that the prefix above left open: a time under one
  // second, then the address.
  EXPECT_NE(transcript.find("] resolved in 0."), std::string::npos);
  EXPECT_NE(transcript.find("s: 127.0.0.1\n"), std::string::npos) << transcript;
  // Then the metrics, in the text format.
  EXPECT_NE(r.body.find("\nMetrics:\n# HELP probe_dns_lookup_time_seconds "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\nprobe_success 0\n"), std::string::npos) << r.body;
  // This gauge comes last when the module does not ask for step metrics; with them, the step
  // gauges would follow it.
  EXPECT_TRUE(r.body.ends_with("\nprobe_tls_cert_expire 0\n")) << r.body;
}

TEST_F(RoutesTest, DebugNeverShowsCredentials) {
  // A real server over STARTTLS, and a scripted one that challenges AUTH:
  // the AUTH line and every line answering a 334 read <redacted>.
  mailgauge::testing::TempDir certs_dir;
  auto certs = mailgauge::testing::MakeSelfSigned(certs_dir.path(), "server");
  // certs is dereferenced below, so the test must stop here if the files could not be made.
  ASSERT_TRUE(certs.ok());
  mailgauge::testing::SmtpServerProcess::Options real_options;
  real_options.mode = mailgauge::testing::SmtpServerProcess::Mode::kStartTls;
  real_options.cert_file = certs->cert_file;
  real_options.key_file = certs->key_file;
  real_options.auth_user = "probe-user";
  real_options.auth_password = "Pa55-w0rd!";
  mailgauge::testing::SmtpServerProcess real(real_options, certs_dir.path());
  ASSERT_TRUE(real.Start().ok());
  mailgauge::testing::ScriptedSmtpServer::Options challenging;
  // Every AUTH is answered with a challenge that PLAIN, having sent all it has in its first line,
  // does not expect. The client still sends a line in answer before the probe fails, and that line
  // must be hidden too.
  challenging.replies["AUTH"] = "334 VXNlcm5hbWU6\r\n";
  mailgauge::testing::ScriptedSmtpServer scripted(challenging);

  // The two modules differ in the mechanism. The one that names none ends up with PLAIN, as the
  // checks below show. Verification is off because the server's certificate is self-signed.
  LoadModules(
      "modules:\n  m:\n    prober: smtp\n    timeout: 10s\n    smtp:\n      tls: starttls\n"
      "      tls_config: {insecure_skip_verify: true}\n"
      "      auth: {username: probe-user, password: Pa55-w0rd!}\n"
      "      ehlo: probe.test\n      mail_from: a@example.com\n      mail_to: b@example.com\n"
      "  login:\n    prober: smtp\n    timeout: 10s\n    smtp:\n      tls: starttls\n"
      "      tls_config: {insecure_skip_verify: true}\n"
      "      auth: {username: probe-user, password: Pa55-w0rd!, mechanism: LOGIN}\n"
      "      ehlo: probe.test\n      mail_from: a@example.com\n      mail_to: b@example.com\n");
  const http::Response ok = Call(ProbeHandler(store_, prober_), "/probe?module=m&debug=true&target=" + real.Target());
  const http::Response login =
      Call(ProbeHandler(store_, prober_), "/probe?module=login&debug=true&target=" + real.Target());
  EXPECT_NE(login.body.find("\nprobe_success 1\n"), std::string::npos) << login.body;
  // "AUTH LOGIN", then the user name and the password after each 334.
  const std::size_t auth_line = login.body.find("] C: AUTH LOGIN <redacted>\n");
  // Guards the substr below, which throws if it is given a position past the end.
  ASSERT_NE(auth_line, std::string::npos) << login.body;
  // The + 2 skips "] ", so the text opens with "C: AUTH LOGIN". The offsets of the lines after it
  // are removed, which lets one pattern cover several lines.
  const std::string lines = std::regex_replace(login.body.substr(auth_line + 2), std::regex(R"(\[[0-9.]+s\] )"), "");
  // The pattern runs across line ends without a gap, so the two hidden answers must each stand
  // directly after a 334 and no other line may come between them.
  EXPECT_TRUE(std::regex_search(
      lines, std::regex(R"(^C: AUTH LOGIN <redacted>\nS: 334 \S+\nC: <redacted>\nS: 334 \S+\nC: <redacted>\nS: 235 )")))
      << login.body;
  const http::Response refused =
      Call(ProbeHandler(store_, prober_), "/probe?module=m&debug=true&target=" + scripted.Target());

  EXPECT_NE(ok.body.find("\nprobe_success 1\n"), std::string::npos) << ok.body;
  // The TLS version and the year are cut short on purpose: they depend on the libraries and on the
  // day the certificate is made.
  for (const char* shown : {"] step starttls\n", "] TLS established: TLSv1.", "] TLS certificate subject: CN=localhost\n",
                            "] TLS certificate issuer: CN=localhost\n",
                            "] TLS certificate alternative names: DNS:localhost, IP:127.0.0.1, IP:::1\n",
                            "] TLS certificate valid from 20", "] C: AUTH PLAIN <redacted>\n", "] S: 235 "}) {
    EXPECT_NE(ok.body.find(shown), std::string::npos) << shown << "\n" << ok.body;
  }
  EXPECT_NE(refused.body.find("] C: AUTH PLAIN <redacted>\n"), std::string::npos) << refused.body;
  // Hiding applies to what the client sends; the server's challenge stays readable, so the cause
  // of the failure can be seen.
  EXPECT_NE(refused.body.find("] S: 334 VXNlcm5hbWU6\n"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("] C: <redacted>\n"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("] failed: Authentication failed: sasl: unexpected server challenge\n"),
            std::string::npos)
      << refused.body;

  // The password, and the Base64 forms PLAIN and LOGIN would send.
  const std::string secrets[] = {"Pa55-w0rd!", smtp::Base64Encode(std::string("\0probe-user\0Pa55-w0rd!", 22)),
                                 smtp::Base64Encode("Pa55-w0rd!"), smtp::Base64Encode("probe-user")};
  // The PLAIN form needs its explicit length of 22 (NUL, 10 characters, NUL, 10 characters), as
  // the string would otherwise end at its first NUL. The search covers the whole body, heading and
  // metrics included.
  for (const std::string& secret : secrets) {
    EXPECT_EQ(ok.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(refused.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(login.body.find(secret), std::string::npos) << secret;
  }
}

TEST_F(RoutesTest, DebugTranscriptStopsAtItsCapButKeepsStepsAndOutcome) {
  // Every reply as long as a reply may be, in empty continuation lines:
  // uncapped, the transcript of one probe would run to megabytes.
  auto huge = [](const std::string& code, const std::string& last) {
    // Each line is six bytes, "250-" and its line end, so one reply comes to about 120 kB. In the
    // transcript a line also carries its offset and "S: ": at some 17 characters each, the six
    // replies would take about 2 million, twice the cap.
    std::string reply;
    for (int i = 0; i < 20000; ++i) reply += code + "-\r\n";
    return reply + code + " " + last + "\r\n";
  };
  mailgauge::testing::ScriptedSmtpServer::Options options;
  options.replies["EHLO"] = huge("250", "8BITMIME");
  options.replies["MAIL"] = huge("250", "ok");
  options.replies["RCPT"] = huge("250", "ok");
  options.replies["DATA"] = huge("354", "go ahead");
  // The reply to the lone dot that ends the message, after the 354 that allowed it.
  options.replies["."] = huge("250", "queued");
  options.replies["QUIT"] = huge("221", "bye");
  mailgauge::testing::ScriptedSmtpServer server(options);
  LoadModules(std::string("modules:\n  m:\n") + kProbeModule);
  const http::Response r = Call(ProbeHandler(store_, prober_), "/probe?module=m&debug=true&target=" + server.Target());
  EXPECT_NE(r.body.find("\nprobe_success 1\n"), std::string::npos);
  const std::string transcript = r.body.substr(0, r.body.find("\nMetrics:\n"));
  // The extra 1024 leave room for what is still written past the cap: the note itself, the
  // remaining steps and the outcome.
  EXPECT_LE(transcript.size(), probe::kTranscriptCap + 1024);
  const std::size_t note = transcript.find("] transcript over 1 MiB: further lines are left out");
  ASSERT_NE(note, std::string::npos);
  // The note is written once, not for each line that is dropped.
  EXPECT_EQ(transcript.find("] transcript over", note + 1), std::string::npos);
  // Past the note no line of the conversation, yet every step and the outcome.
  EXPECT_EQ(transcript.find("] S: ", note), std::string::npos);
  EXPECT_EQ(transcript.find("] C: ", note), std::string::npos);
  // Each search starts where the last one ended, so the steps must come in this order. A missing
  // step turns at into npos, and the searches after it then fail too; a missing ehlo shows up in
  // the same way.
  std::size_t at = transcript.find("] step ehlo\n");
  for (const char* step : {"] step mail\n", "] step rcpt\n", "] step data\n", "] step quit\n"}) {
    at = transcript.find(step, at);
    EXPECT_NE(at, std::string::npos) << step;
  }
  EXPECT_NE(transcript.find("] probe succeeded after ", note), std::string::npos);
}

TEST_F(RoutesTest, StepMetricsFollowTheTwelveInEveryFormat) {
  mailgauge::testing::ScriptedSmtpServer::Options options;
  options.replies["RCPT"] = "550 5.1.1 No such user\r\n";
  mailgauge::testing::ScriptedSmtpServer server(options);
  LoadModules(
      "modules:\n  m:\n    prober: smtp\n    timeout: 5s\n"
      "    smtp: {ehlo: probe.test, mail_from: a@example.com, mail_to: b@example.com, step_metrics: true}\n");
  const std::string path = "/probe?module=m&target=" + server.Target();

  const http::Response text = Call(ProbeHandler(store_, prober_), path);
  // The steps this probe went through, including the one that failed and the QUIT after it.
  for (const char* step : {"resolve", "connect", "greeting", "ehlo", "mail", "rcpt", "quit"}) {
    EXPECT_NE(text.body.find(std::string("\nprobe_smtp_step_duration_seconds{step=\"") + step + "\"} "),
              std::string::npos)
        << step << "\n" << text.body;
  }
  // Steps that did not run have no sample at all, rather than a zero: the module sets neither TLS
  // nor a login, and the refused recipient ends the delivery before DATA.
  for (const char* step : {"tls", "starttls", "auth", "data"}) {
    EXPECT_EQ(text.body.find(std::string("{step=\"") + step + "\"}"), std::string::npos) << step;
  }
  // The failed step is told by the label; the value is a constant 1.
  EXPECT_NE(text.body.find("\nprobe_smtp_failed_step_info{step=\"rcpt\"} 1\n"), std::string::npos) << text.body;
  EXPECT_NE(text.body.find("\n# TYPE probe_smtp_step_duration_seconds gauge\n"), std::string::npos);

  // The protobuf forms carry the same families.
  for (const char* accept :
       {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text"}) {
    // Each call probes the server again, so the durations differ between formats and just the
    // names and the label are compared.
    const http::Response proto = Call(ProbeHandler(store_, prober_), path, "GET", {{"Accept", accept}});
    EXPECT_EQ(proto.status, 200u);
    EXPECT_TRUE(proto.Header("Content-Type").starts_with("application/vnd.google.protobuf")) << accept;
    // Protobuf stores strings as their plain bytes, so a text search works on the binary delimited
    // form as well.
    EXPECT_NE(proto.body.find("probe_smtp_step_duration_seconds"), std::string::npos) << accept;
    EXPECT_NE(proto.body.find("probe_smtp_failed_step_info"), std::string::npos) << accept;
    EXPECT_NE(proto.body.find("rcpt"), std::string::npos) << accept;
  }

  // With debug=true too, the step gauges close the transcript's metrics.
  const http::Response debug = Call(ProbeHandler(store_, prober_), path + "&debug=true");
  EXPECT_NE(debug.body.find("\nprobe_smtp_failed_step_info{step=\"rcpt\"} 1\n"), std::string::npos) << debug.body;
}

// Zero and negative values mean the default of ten seconds. A positive value is passed on as it
// is, even a single nanosecond: no lower limit is applied here.
TEST(ProbeTimeout, TenSecondsUnlessPositive) {
  EXPECT_EQ(ProbeTimeout(0s), 10s);
  EXPECT_EQ(ProbeTimeout(-5s), 10s);
  EXPECT_EQ(ProbeTimeout(1ns), 1ns);
  EXPECT_EQ(ProbeTimeout(90s), 90s);
}

// Half a second is taken off so that the answer can arrive before the scraper gives up: "10" gives
// 9.5 s. "0.75" would leave 250 ms and is raised to the floor of 500 ms. "31536001" is first cut
// to 31536000 seconds, then shortened by the half second.
TEST(ScrapeTimeLimit, HalfASecondLessThanTheScrapeButNeverUnderTheFloor) {
  struct Case {
    std::string header;
    std::optional<std::chrono::nanoseconds> limit;
  } cases[] = {
      {"10", 9500ms},      {"2.5", 2s},    {" 3 ", 2500ms},  {"5.", 4500ms}, {"0.75", 500ms},
      {"1", 500ms},        {".2", 500ms},  {"31536001", std::chrono::seconds(31536000) - 500ms},
      // Beyond what a double holds: ignored, which leaves the module's own.
      {"1" + std::string(400, '0'), std::nullopt},
      // Not a positive number of seconds: the header is ignored.
      {"", std::nullopt},  {"0", std::nullopt},  {"0.0", std::nullopt}, {"-1", std::nullopt},
      {"+5", std::nullopt}, {"1e3", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
      {".", std::nullopt}, {"1.2.3", std::nullopt}, {"10s", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrapeTimeLimit(c.header), c.limit) << c.header;
}

TEST_F(RoutesTest, TheScrapeTimeOutShortensTheProbeDeadline) {
  // A server that accepts and never greets: the probe lasts its deadline.
  mailgauge::testing::ScriptedSmtpServer::Options silent;
  // With no greeting to read, the probe waits until its deadline, which makes the time the call
  // takes a measure of that deadline.
  silent.greeting.clear();
  mailgauge::testing::ScriptedSmtpServer server(silent);
  LoadModules("modules:\n  default:\n    prober: smtp\n    timeout: 3s\n");
  const std::string target = "/probe?target=" + server.Target();
  // The earlier of two limits wins. A header of "2" leaves 1.5 s, less than the module's 3 s; "30"
  // leaves 29.5 s, so the module's own applies. The upper bounds allow one second for a slow
  // machine.
  struct Case {
    const char* header;  // nullptr: none
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"2", 1500ms, 2500ms},
      {"30", 3s, 4s},       // the module's own is earlier
      {"soon", 3s, 4s},     // ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(no header)");
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) headers.emplace_back("X-Prometheus-Scrape-Timeout-Seconds", c.header);
    const auto start = std::chrono::steady_clock::now();
    http::Response r = Call(ProbeHandler(store_, prober_), target, "GET", headers);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 200u);
    // Running into the deadline still gives a complete answer, with the failure in the gauge.
    EXPECT_NE(r.body.find("\nprobe_success 0\n"), std::string::npos) << r.body;
    EXPECT_GE(elapsed, c.at_least);
    EXPECT_LT(elapsed, c.below);
  }
}

TEST_F(RoutesTest, HealthzAnswersAnyMethodAndLogsAFailedWrite) {
  auto handler = HealthzHandler("mailgauge");
  for (const char* method : {"GET", "POST", "DELETE"}) {
    http::Response r = Call(handler, "/healthz?x=1", method);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"mailgauge is running normally.\"}\n");
  }
  http::Response r = Call(handler, "/healthz", "POST");
  // Starts after the call, so that the single line counted below comes from the write-error
  // callback.
  log::testing::CaptureLines capture;
  // The callback is run by hand in place of a client that hangs up. The ASSERT ends the test
  // before an empty callback could be called.
  ASSERT_TRUE(r.on_write_error);
  r.on_write_error(asio::error::broken_pipe);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[ERROR] ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("  Failed to write healthz response to client")) << lines[0];
  EXPECT_NE(lines[0].find("method=POST "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("path=/healthz "), std::string::npos) << lines[0];
  // The log line names the request but carries no error field, although the callback was given
  // one.
  EXPECT_EQ(lines[0].find("error="), std::string::npos) << lines[0];
}

TEST_F(RoutesTest, LandingConfigIconAndMetrics) {
  auto page = pages::NewLandingPage("", "mailgauge", pages::DefaultLandingPageLinks("/stats"), "1.0.0");
  ASSERT_TRUE(page.ok());
  auto landing = LandingHandler(std::make_shared<const pages::LandingPageHandler>(*page));
  http::Response root = Call(landing, "/?x=1");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_NE(root.body.find("<a href=\"/stats\">"), std::string::npos);
  // Near misses of real paths: the landing page answers the root path and must not act as a
  // catch-all for the others.
  for (const char* other : {"/index.html", "/healthz/", "/metricsx"}) {
    http::Response nf = Call(landing, other);
    EXPECT_EQ(nf.status, 404u) << other;
    EXPECT_EQ(nf.body, "404 page not found\n");
  }

  http::Response icon = Call(FaviconHandler(), "/favicon.ico", "PUT");
  EXPECT_EQ(icon.body.size(), 4286u);
  EXPECT_EQ(icon.Header("Content-Type"), "image/x-icon");

  // The module's password and the route's password below are different strings, so a failed check
  // tells which of the two was shown.
  LoadModules("modules:\n  m:\n    smtp:\n      auth:\n        username: u\n        password: s3cret\n");
  config::RouteSettings routes;
  http::Response config = Call(ConfigHandler(store_, routes), "/config");
  EXPECT_EQ(config.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(config.body.find("<hidden>"), std::string::npos);
  EXPECT_EQ(config.body.find("s3cret"), std::string::npos);
  // With no routes configured the page leaves out their heading altogether.
  EXPECT_EQ(config.body.find("Round trip routes"), std::string::npos);

  // A route's settings are listed, its mailbox password never.
  config::Route route;
  route.name = "mx-1";
  route.module = "m";
  route.target = "mail.example.org:587";
  route.imap.target = "imap.example.org:993";
  route.imap.username = "box<user>";
  route.imap.password = "imap-s3cret";
  route.imap.junk_mailbox = "Junk";
  routes.routes.push_back(route);
  config = Call(ConfigHandler(store_, routes), "/config");
  // The user name holds angle brackets, which must reach the HTML page escaped, as &lt; and &gt;.
  for (const char* shown : {"mx-1", "mail.example.org:587", "imap.example.org:993", "box&lt;user&gt;", "junk_mailbox: Junk"}) {
    EXPECT_NE(config.body.find(shown), std::string::npos) << shown;
  }
  EXPECT_EQ(config.body.find("imap-s3cret"), std::string::npos);

  // A registry of its own, filled with the program's metrics alone, so the check at the end that
  // no probe gauge appears does not depend on other tests.
  metrics::Registry registry;
  ASSERT_TRUE(metrics::Exporter().RegisterInto(registry).ok());
  const metrics::CachedExposition answers(registry);
  http::Response exported = Call(MetricsHandler(answers), "/metrics");
  EXPECT_EQ(exported.status, 200u);
  for (const char* family : {"mailgauge_build_info", "mailgauge_config_last_reload_success_timestamp_seconds",
                             "mailgauge_config_last_reload_successful", "smtp_module_unknown_total"}) {
    // The space after the name makes it match as a whole and not as the beginning of a longer one.
    EXPECT_NE(exported.body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
  EXPECT_EQ(exported.body.find("probe_"), std::string::npos);
}

TEST(Middleware, LimiterRefusesWithTooManyRequestsOnceTheBucketIsEmpty) {
  // Two requests fit into the bucket, and with an hour as the interval nothing is refilled while
  // the test runs.
  auto limiter = service::RateLimiter::NewRateLimiter(1h, 2);
  ASSERT_TRUE(limiter.ok());
  // The one limiter serves all three rounds below, while the response and the chain are new in
  // each; the count therefore carries over in the limiter.
  std::vector<HandlerFunc> handlers = {Ratelimit(*limiter)};
  http::Request request;
  std::vector<unsigned> statuses;
  for (int i = 0; i < 3; ++i) {
    http::Response response;
    MiddlewareRequest chain{request, response, Status::Ok(), handlers};
    bool passed = RunChain(chain);
    // A 0 stands for "passed on", which no refusal can be confused with.
    statuses.push_back(passed ? 0 : response.status);
    if (!passed) {
      EXPECT_EQ(response.body, "rate limited");
      EXPECT_EQ(response.Header("Content-Type"), "text/html");
    }
  }
  EXPECT_EQ(statuses, (std::vector<unsigned>{0, 0, 429}));

  std::vector<HandlerFunc> none;
  http::Response response;
  MiddlewareRequest open{request, response, Status::Ok(), none};
  // A chain without handlers lets the request through.
  EXPECT_TRUE(RunChain(open));
}

// A module with prober: domain takes the target as a mail domain and answers
// the domain probe's gauges; debug=true gives its transcript.
TEST_F(RoutesTest, DomainModulesProbeTheMailDomain) {
  testing::DnsServers dns;
  // A single MX record with preference 0 and the root as its host is a null MX: the domain
  // declares that it accepts no mail. The module expects just that, so the probe counts it as a
  // success.
  dns.SetZone({"nullmx.test", "@ MX 0 .\n"});
  const Status started = dns.Start();
  ASSERT_TRUE(started.ok()) << started.message();
  LoadModules("modules:\n  inbound:\n    prober: domain\n    timeout: 5s\n    domain:\n      expect_null_mx: true\n"
              "    dns:\n      resolver: " + dns.ResolverAddress() + "\n");
  auto handler = ProbeHandler(store_, prober_);

  // Mixed case and the final dot must make no difference: the name still has to find the zone
  // nullmx.test.
  http::Response answer = Call(handler, "/probe?module=inbound&target=NullMX.test.");
  EXPECT_EQ(answer.status, 200u);
  for (const char* line : {"probe_success 1\n", "probe_mx_null 1\n", "probe_mx_hosts 0\n",
                           "probe_mta_sts_policy{mode=\"missing\"} 1\n", "probe_tlsrpt_record 0\n"}) {
    EXPECT_NE(answer.body.find(line), std::string::npos) << line << answer.body;
  }
  // Without a mail host there is no SMTP session, so its TLS gauges are absent and not zero.
  EXPECT_EQ(answer.body.find("probe_smtp_tls"), std::string::npos) << answer.body;

  answer = Call(handler, "/probe?module=inbound&target=nullmx.test&debug=true");
  const std::string opening = "Probe of \"nullmx.test\" with module \"inbound\":\nDNS nullmx.test MX: NOERROR, AD 1\n";
  // rfind with position 0 can match only at the very start, which makes this a test of the
  // opening. Unlike the SMTP prober's lines, the DNS line follows the heading without an offset.
  EXPECT_EQ(answer.body.rfind(opening, 0), 0u) << answer.body;
  EXPECT_NE(answer.body.find("\nMetrics:\n"), std::string::npos);
  EXPECT_NE(answer.body.find("probe_mx_null 1\n"), std::string::npos);
}

}  // namespace
}  // namespace mailgauge::server
