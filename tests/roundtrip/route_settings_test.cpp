// The routes reader: defaults, the module's settings taken over, the IMAP
// password from a file, unknown keys warned about, and each broken setting
// refused with its line.
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/route_settings.h"
#include "fixtures/temp_dir.h"

namespace mailgauge::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kModules = R"(modules:
  send:
    prober: smtp
    timeout: 7s
    smtp:
      mail_from: probe@example.org
      mail_to: module@example.org
  stops:
    prober: smtp
    smtp:
      quit_after: rcpt
)";

// Both steps, as start-up takes them; no TLS library to make contexts with.
Result<RouteSettings> Parse(const std::string& routes, std::vector<Warning>* warnings = nullptr) {
  // Modules and routes form one text, so the lines in errors count from the start of the modules,
  // as they would in a single file.
  const std::string text = std::string(kModules) + routes;
  Config config;
  if (Status parsed = ParseConfig(text, config); !parsed.ok()) return parsed;
  // Needs the parsed config, because a route names its module and takes settings over from it. The
  // first step that fails ends the helper with its status.
  Result<RouteSettings> read = ParseRoutes(text, config, warnings);
  if (!read.ok()) return read;
  // The empty second argument stands for no maker of TLS contexts, so a route whose tls_config
  // needs one of its own fails here. Password files are also read in this step.
  if (Status resolved = ResolveRoutes(*read, {}); !resolved.ok()) return resolved;
  return read;
}

TEST(RouteSettingsTest, DefaultsAndTheModulesSettings) {
  // A file without a routes section is valid and yields no routes.
  const Result<RouteSettings> none = Parse("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->routes.empty());

  // mx-b gives little more than the required keys and so shows the defaults; mx-a sets most of
  // them to other values.
  const Result<RouteSettings> read = Parse(R"(routes:
  mx-b:
    module: send
    target: mx.example.org:25
    imap: {target: "imap.example.org:993", tls: tls, username: u, password: p}
  mx-a:
    module: send
    target: 127.0.0.1:2525
    mail_to: box@example.net
    interval: 30s
    max_wait: 1m
    poll_interval: 1s
    follow_up: 0s
    cleanup: false
    buckets: [0.5, 1, 10]
    imap:
      target: 127.0.0.1:143
      username: u
      password: p
      mailbox: Probes
      junk_mailbox: Junk
      dedicated_mailbox: true
)");
  ASSERT_TRUE(read.ok()) << read.status().message();
  ASSERT_EQ(read->routes.size(), 2u);
  // Routes come out sorted by name, not in the order written: mx-b stands first in the text but
  // second here.
  const Route& a = read->routes[0];
  const Route& b = read->routes[1];
  EXPECT_EQ(a.name, "mx-a");
  EXPECT_EQ(a.mail_to, "box@example.net");
  EXPECT_EQ(a.smtp.mail_to, "box@example.net") << "the route's recipient overrides the module's";
  EXPECT_EQ(a.smtp.mail_from, "probe@example.org");
  // The route has no timeout key in this text; the 7 s are the module's timeout.
  EXPECT_EQ(a.send_timeout, 7s);
  EXPECT_EQ(a.interval, 30s);
  EXPECT_EQ(a.follow_up, 0s) << "zero turns the follow-up off";
  EXPECT_FALSE(a.cleanup);
  EXPECT_EQ(a.buckets, (std::vector<double>{0.5, 1, 10}));
  EXPECT_EQ(a.imap.tls, TlsMode::kPlain);
  EXPECT_EQ(a.imap.mailbox, "Probes");
  EXPECT_TRUE(a.imap.dedicated_mailbox);

  // Without a mail_to of its own, the route uses the module's recipient.
  EXPECT_EQ(b.mail_to, "module@example.org");
  EXPECT_EQ(b.interval, 5min);
  EXPECT_EQ(b.max_wait, 10min);
  EXPECT_EQ(b.late_window, 24h);
  EXPECT_EQ(b.poll_interval, 5s);
  EXPECT_EQ(b.follow_up, 2s);
  EXPECT_TRUE(b.cleanup);
  EXPECT_EQ(b.buckets, DefaultDelayBuckets());
  EXPECT_EQ(b.imap.tls, TlsMode::kTls);
  EXPECT_EQ(b.imap.mailbox, "INBOX");
}

TEST(RouteSettingsTest, PasswordFileAsForTheSmtpLogin) {
  testing::TempDir dir;
  // The line break at the end, here CR and LF, is not part of the password.
  const std::string file = dir.Write("pw", "from-file\r\n");
  const std::string route = "routes:\n  r:\n    module: send\n    target: h:25\n    imap:\n      target: h:143\n"
                            "      username: u\n      password_file: " + file + "\n";
  const Result<RouteSettings> read = Parse(route);
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->routes[0].imap.password, "from-file");

  // The text above ends inside the imap section, so a line appended with the same indent becomes
  // one more key of it. Giving both sources is an error; neither takes precedence.
  const Result<RouteSettings> both = Parse(route + "      password: p\n");
  ASSERT_FALSE(both.ok());
  EXPECT_NE(both.status().message().find("either password or password_file"), std::string::npos);

  // A file that cannot be read, and a mailbox that needs a TLS context of its
  // own with nothing to make it, fail at their lines.
  const Result<RouteSettings> missing = Parse(
      "routes:\n  r:\n    module: send\n    target: h:25\n    imap:\n      target: h:143\n"
      "      username: u\n      password_file: " + dir.path() + "/none\n      tls_config: {ca_file: /ca.pem}\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("line 19: routes.r.imap.password_file: password_file: "),
            std::string::npos) << missing.status().message();
  EXPECT_NE(missing.status().message().find("line 20: routes.r.imap.tls_config: "), std::string::npos)
      << missing.status().message();
}

TEST(RouteSettingsTest, UnknownKeysAreWarnedAboutAndSkipped) {
  std::vector<Warning> warnings;
  const Result<RouteSettings> read = Parse(
      "routes:\n  r:\n    module: send\n    target: h:25\n    intervall: 1s\n"
      "    imap: {target: \"h:143\", username: u, password: p, mailbx: X}\n",
      &warnings);
  ASSERT_TRUE(read.ok()) << read.status().message();
  // A misspelt key sets nothing, so the interval stays at its default of five minutes and not the
  // 1 s written beside it.
  EXPECT_EQ(read->routes[0].interval, std::chrono::minutes(5));
  EXPECT_EQ(read->routes[0].imap.mailbox, "INBOX");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].place.key_path, "routes.r.intervall");
  EXPECT_EQ(warnings[0].place.line, 16);
  EXPECT_EQ(warnings[1].place.key_path, "routes.r.imap.mailbx");
}

TEST(RouteSettingsTest, EachBrokenSettingNamesItsLine) {
  // The routes begin on line 12, after the modules.
  const std::string imap = "    imap: {target: \"h:143\", username: u, password: p}\n";
  // The error is a part of the message that must be found, often just its start. A key that is
  // missing has no line of its own, so its section's first line is named: 14 for a route's module
  // or imap, 16 for a username missing from the one-line imap section.
  struct Case {
    std::string routes;
    std::string error;
  } cases[] = {
      {"routes:\n  r:\n    target: h:25\n" + imap, "line 14: routes.r.module: required"},
      {"routes:\n  r:\n    module: nope\n    target: h:25\n" + imap, "line 14: routes.r.module: no module named \"nope\""},
      {"routes:\n  r:\n    module: stops\n    target: h:25\n" + imap, "line 14: routes.r.module: \"stops\" stops before"},
      {"routes:\n  r:\n    module: send\n    target: nocolon\n" + imap, "line 15: routes.r.target: \"nocolon\" is not host:port"},
      {"routes:\n  r:\n    module: send\n    target: h:25\n", "line 14: routes.r.imap: required"},
      {"routes:\n  r_1:\n    module: send\n", "line 13: routes.r_1: route names use only"},
      {"routes:\n  r:\n    module: send\n    target: h:25\n    interval: 0s\n" + imap,
       "line 16: routes.r.interval: must be positive"},
      {"routes:\n  r:\n    module: send\n    target: h:25\n    follow_up: -1s\n" + imap,
       "line 16: routes.r.follow_up: must not be negative"},
      {"routes:\n  r:\n    module: send\n    target: h:25\n    buckets: [2, 1]\n" + imap,
       "line 16: routes.r.buckets: bounds must ascend"},
      {"routes:\n  r:\n    module: send\n    target: h:25\n    imap: {target: \"h:143\", username: u, tls: ssl}\n",
       "line 16: routes.r.imap.tls: unknown mode \"ssl\""},
      {"routes:\n  r:\n    module: send\n    target: h:25\n    imap: {target: \"h:143\", password: p}\n",
       "line 16: routes.r.imap.username: required"},
      {"routes:\n  r:\n    module: send\n    target: h:25\n"
       "    imap: {target: \"h:143\", username: u, junk_mailbox: INBOX}\n",
       "line 16: routes.r.imap.junk_mailbox: is the watched mailbox itself"},
      {"routes:\n  r:\n    module: send\n    target: h:25\n    cleanup: perhaps\n" + imap, "line 16"},
      // Several problems in one section: the target's first, as always.
      {"routes:\n  r:\n    module: send\n    target: h:25\n    imap: {target: nocolon, password: p}\n",
       "line 16: routes.r.imap.target: \"nocolon\" is not host:port (missing port in address); line 16: routes.r.imap.username: required"},
  };
  // Parse returns the status of whichever step refused the text, so a case does not say whether
  // reading or resolving is to catch the problem.
  for (const Case& c : cases) {
    const Result<RouteSettings> read = Parse(c.routes);
    ASSERT_FALSE(read.ok()) << c.routes;
    EXPECT_NE(read.status().message().find(c.error), std::string::npos) << read.status().message();
  }
}

}  // namespace
}  // namespace mailgauge::config
