// The built-in observers: the families they declare (names, help texts,
// order, reset values), that each request's set is its own, and the status
// codes of the reply that decided a probe, over real and scripted servers.
#include "probe/observers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "fixtures/scripted_smtp_server.h"
#include "metrics/text_format.h"
#include "probe_test_support.h"

namespace mailgauge::probe {
namespace {

using ::testing::ElementsAre;
using testing::ScriptedSmtpServer;
using testing::SmtpServerProcess;

TEST(BuiltInObserversTest, AFreshSetRegistersTheTwelveInEndpointOrderAtTheirResetValues) {
  BuiltInObservers built_in;
  metrics::Registry registry;
  ASSERT_TRUE(built_in.RegisterInto(registry).ok());
  EXPECT_THAT(registry.Names(),
              ElementsAre("probe_message_sent", "probe_tls_version_info", "probe_smtp_tls", "probe_tls_cert_expire",
                          "probe_tls_info", "probe_smtp_status_code", "probe_smtp_enhanced_status_code",
                          "probe_success", "probe_duration_seconds", "probe_dns_lookup_time_seconds",
                          "probe_ip_protocol", "probe_ip_addr_hash"));
  const auto gathered = registry.Gather();
  ASSERT_TRUE(gathered.ok());
  ASSERT_EQ(gathered->size(), 10u);  // the two vectors have no member yet
  for (const metrics::MetricFamily& f : *gathered) {
    const bool status_code = f.name() == "probe_smtp_status_code" || f.name() == "probe_smtp_enhanced_status_code";
    EXPECT_EQ(f.samples.at(0).value, status_code ? -1 : 0) << f.name();
    EXPECT_EQ(f.type(), metrics::MetricType::kGauge) << f.name();
  }

  // Another request's set shares nothing with this one but the texts.
  BuiltInObservers other;
  other.Emit(Finished{true, std::chrono::seconds(1), true});
  const auto again = registry.Gather();
  ASSERT_TRUE(again.ok());
  for (const metrics::MetricFamily& f : *again) {
    if (f.name() == "probe_success") {
      EXPECT_EQ(f.samples.at(0).value, 0);
    }
  }
}

class ObserversTest : public ProbeTestBase {
 protected:
  // A port that refuses connections while the returned descriptor is open:
  // bound, never listened on.
  static int RefusingPort(std::string& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = std::to_string(ntohs(address.sin_port));
    return fd;
  }
};

// Every name and help text byte for byte, in the order of the answer, after
// a STARTTLS probe that gives every family a sample.
TEST_F(ObserversTest, TheAnswerKeepsEveryNameAndHelpText) {
  ScriptedSmtpServer::Options options;
  options.replies["EHLO"] = "250-scripted.test\r\n250 STARTTLS\r\n";
  options.cert_file = SelfSigned().cert_file;
  options.key_file = SelfSigned().key_file;
  ScriptedSmtpServer server(options);
  config::SMTPProbe settings = Settings("starttls");
  settings.tls_config.insecure_skip_verify = true;
  ASSERT_EQ(Outcome(server.Target(), settings), "");

  metrics::Registry registry;
  ASSERT_TRUE(built_in_->RegisterInto(registry).ok());
  const auto families = registry.Gather();
  ASSERT_TRUE(families.ok());
  std::string body;
  for (const metrics::MetricFamily& f : *families) metrics::AppendTextFamily(f, body);
  std::string heads;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    heads += line.starts_with("# ") ? line : line.substr(0, line.find_first_of("{ "));
    heads += "\n";
  }
  EXPECT_EQ(heads,
            "# HELP probe_dns_lookup_time_seconds Returns the time taken for probe dns lookup in seconds\n"
            "# TYPE probe_dns_lookup_time_seconds gauge\n"
            "probe_dns_lookup_time_seconds\n"
            "# HELP probe_duration_seconds Returns how long the probe took to complete in seconds\n"
            "# TYPE probe_duration_seconds gauge\n"
            "probe_duration_seconds\n"
            "# HELP probe_ip_addr_hash Specifies the hash of IP address. It's useful to detect if the IP address "
            "changes.\n"
            "# TYPE probe_ip_addr_hash gauge\n"
            "probe_ip_addr_hash\n"
            "# HELP probe_ip_protocol Specifies whether probe ip protocol IP4 or IP6\n"
            "# TYPE probe_ip_protocol gauge\n"
            "probe_ip_protocol\n"
            "# HELP probe_message_sent Indicates if the message was sent successfully\n"
            "# TYPE probe_message_sent gauge\n"
            "probe_message_sent\n"
            "# HELP probe_smtp_enhanced_status_code Response smtp enhanced status code\n"
            "# TYPE probe_smtp_enhanced_status_code gauge\n"
            "probe_smtp_enhanced_status_code\n"
            "# HELP probe_smtp_status_code Response smtp status code\n"
            "# TYPE probe_smtp_status_code gauge\n"
            "probe_smtp_status_code\n"
            "# HELP probe_smtp_tls Indicates if TLS was used\n"
            "# TYPE probe_smtp_tls gauge\n"
            "probe_smtp_tls\n"
            "# HELP probe_success Displays whether or not the probe was a success\n"
            "# TYPE probe_success gauge\n"
            "probe_success\n"
            "# HELP probe_tls_cert_expire Returns the TLS cert expire in unixtime\n"
            "# TYPE probe_tls_cert_expire gauge\n"
            "probe_tls_cert_expire\n"
            "# HELP probe_tls_info Contains certificate information\n"
            "# TYPE probe_tls_info gauge\n"
            "probe_tls_info\n"
            "# HELP probe_tls_version_info Contains the TLS version used\n"
            "# TYPE probe_tls_version_info gauge\n"
            "probe_tls_version_info\n");
}

// probe_smtp_status_code and probe_smtp_enhanced_status_code name the reply
// that decided the probe, or -1 when none did.
TEST_F(ObserversTest, StatusCodesComeFromTheReplyThatDecidedTheProbe) {
  enum class Server { kScripted, kAiosmtpd, kRefusing };
  struct Case {
    const char* name;
    Server server;
    std::map<std::string, std::string> replies;  // the scripted server's, over its defaults
    std::string greeting;                        // the scripted server's, when not empty
    config::QuitAfter quit_after = config::QuitAfter::kNever;
    bool with_user = false;
    std::chrono::seconds timeout{10};
    bool accepted;
    int code;
    int enhanced;
  };
  using config::QuitAfter;
  const Case cases[] = {
      {"refused recipient", Server::kScripted, {{"RCPT", "550 5.1.1 No such user\r\n"}}, "", QuitAfter::kNever,
       false, std::chrono::seconds(10), false, 550, 5001001},
      {"message queued", Server::kScripted, {}, "", QuitAfter::kNever, false, std::chrono::seconds(10), true, 250,
       2000000},
      // aiosmtpd answers the end of the message text "250 OK: queued".
      {"no enhanced code", Server::kAiosmtpd, {}, "", QuitAfter::kNever, false, std::chrono::seconds(10), true, 250,
       -1},
      {"quit after rcpt", Server::kScripted, {}, "", QuitAfter::kRcpt, false, std::chrono::seconds(10), true, 250,
       2001005},
      // Ending after the connection, the greeting is the last step's reply,
      // whatever it says.
      {"quit after connect", Server::kScripted, {}, "554 5.3.2 no service\r\n", QuitAfter::kConnect, false,
       std::chrono::seconds(10), true, 554, 5003002},
      // The answer to the "*" that abandons a refused AUTH decides nothing.
      {"refused login", Server::kScripted, {{"AUTH", "535 5.7.8 bad credentials\r\n"}, {"*", "501 5.5.2 no\r\n"}},
       "", QuitAfter::kNever, true, std::chrono::seconds(10), false, 535, 5007008},
      // HELO after EHLO's 502: the HELO reply is the step's.
      {"refused HELO", Server::kScripted, {{"EHLO", "502 5.5.1 no\r\n"}, {"HELO", "550 5.7.1 go away\r\n"}}, "",
       QuitAfter::kNever, false, std::chrono::seconds(10), false, 550, 5007001},
      {"HELO after EHLO", Server::kScripted, {{"EHLO", "502 5.5.1 no\r\n"}}, "", QuitAfter::kNever, false,
       std::chrono::seconds(10), true, 250, 2000000},
      // The deadline passes while MAIL waits: earlier replies decide nothing.
      {"deadline", Server::kScripted, {{"MAIL", ""}}, "", QuitAfter::kNever, false, std::chrono::seconds(1), false,
       -1, -1},
      {"connection refused", Server::kRefusing, {}, "", QuitAfter::kNever, false, std::chrono::seconds(10), false,
       -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedSmtpServer> scripted;
    std::string target;
    int refusing_fd = -1;
    switch (c.server) {
      case Server::kScripted: {
        ScriptedSmtpServer::Options options;
        options.replies = c.replies;
        if (!c.greeting.empty()) options.greeting = c.greeting;
        scripted = std::make_unique<ScriptedSmtpServer>(options);
        target = scripted->Target();
        break;
      }
      case Server::kAiosmtpd:
        target = StartServer({}).Target();
        break;
      case Server::kRefusing: {
        std::string port;
        refusing_fd = RefusingPort(port);
        target = "127.0.0.1:" + port;
        break;
      }
    }
    config::SMTPProbe settings = Settings();
    settings.quit_after = c.quit_after;
    if (c.with_user) settings.auth = {"user", "secret"};
    EXPECT_EQ(Probe(target, settings, c.timeout).accepted, c.accepted);
    if (refusing_fd >= 0) ::close(refusing_fd);
    EXPECT_EQ(Value("probe_smtp_status_code"), c.code);
    EXPECT_EQ(Value("probe_smtp_enhanced_status_code"), c.enhanced);
  }
}

}  // namespace
}  // namespace mailgauge::probe
