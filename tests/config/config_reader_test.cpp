/*
 * Exercises ParseConfig and ParseServerConfig, two readers of the same YAML file, and
 * ResolveConfig, the later step that reads password files and makes TLS contexts. Small YAML texts
 * go through helpers that parse them, resolve them where the test needs it, and hand back the
 * record, the error text or the warnings. Both readers write into a record the caller supplies, so
 * what it held beforehand shapes the result. Expected messages carry line numbers and key paths,
 * so adding or moving a line in a YAML text changes what must be expected.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <tuple>
#include <string>

#include "config/config.h"
#include "config/server_settings.h"
#include "fixtures/certs.h"
#include "test_support.h"

namespace mailgauge::config {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Takes the record by value, so a caller's prior settings stay untouched and can seed several
// parses. A failed parse is only recorded as a test failure; the record comes back as far as it
// was filled.
Config MustParse(const std::string& text, Config into = {}) {
  Status status = ParseConfig(text, into);
  EXPECT_TRUE(status.ok()) << status.message() << "\n" << text;
  return into;
}

// Returns the message of a parse that must fail. If the parse succeeds, the test is marked failed
// and the message of the good status comes back, so the caller's comparison runs either way.
std::string ParseError(const std::string& text) {
  Config into;
  Status status = ParseConfig(text, into);
  EXPECT_FALSE(status.ok()) << text;
  return status.message();
}

// The first module of a one-module file with `smtp_body` under `smtp`.
SMTPProbe ParseSMTP(const std::string& smtp_body) {
  Config config = MustParse("modules:\n  m:\n    smtp:\n" + smtp_body);
  return config.modules["m"].smtp;
}

// Parsing, then the start-up's second step, with no TLS library.
Status Load(const std::string& text, Config& into) {
  Status status = ParseConfig(text, into);
  // Resolving runs only on a record that parsed, so a parse error comes back unchanged. The null
  // second argument stands where a function that makes a TLS context would go.
  return status.ok() ? ResolveConfig(into, nullptr) : status;
}

// Like ParseSMTP but resolved too, so a password_file has been read by the time the probe settings
// are returned.
SMTPProbe LoadSMTP(const std::string& smtp_body) {
  Config config;
  Status status = Load("modules:\n  m:\n    smtp:\n" + smtp_body, config);
  EXPECT_TRUE(status.ok()) << status.message() << "\n" << smtp_body;
  return config.modules["m"].smtp;
}

// Covers failures of both steps: those ParseConfig finds and those that show only once files are
// read or contexts are made.
std::string LoadError(const std::string& text) {
  Config into;
  Status status = Load(text, into);
  EXPECT_FALSE(status.ok()) << text;
  return status.message();
}

// The warnings of a file that parses.
std::vector<std::string> Warnings(const std::string& text) {
  Config into;
  std::vector<Warning> warnings;
  // The third argument is optional; the other helpers leave it out and so drop the warnings.
  // Warnings do not turn the status into an error, which is why the parse must still succeed here.
  Status status = ParseConfig(text, into, &warnings);
  EXPECT_TRUE(status.ok()) << status.message() << "\n" << text;
  std::vector<std::string> out;
  for (const Warning& w : warnings) {
    out.push_back("line " + std::to_string(w.place.line) + ": " + w.place.key_path + ": " + w.message);
  }
  return out;
}

TEST(ParseConfigTest, ReadsEveryKey) {
  testing::TempDir dir;
  // Gives the file a real certificate path to name. ParseConfig itself only stores the path, as
  // the null client_context below shows.
  auto ca = mailgauge::testing::MakeSelfSigned(dir.File(""), "ca");
  ASSERT_TRUE(ca.ok()) << ca.status().message();
  const Config config = MustParse(R"(
address: 10.0.0.1
port: 9200
metricsPath: /stats
log:
  level: info
  log_path: /tmp/x.log
  max_size: 5MB        # not a key of this record
modules:
  default:
    prober: smtp
    timeout: 5s
    smtp:
      preferred_ip_protocol: ip4
      ip_protocol_fallback: true
      tls: starttls
      tls_config:
        ca_file: )" + ca->ca_file + R"(
        cert: CERT
        key_ref: vault:key
        server_name: mail.example
        insecure_skip_verify: yes
        allow_hostname_override: true
        min_version: TLS12
        max_version: TLS13
      auth:
        username: alice
        password: secret
      ehlo: probe.local
      mail_from: a@example.com
      mail_to: b@example.com
      headers:
        Subject: hello
        X-Test: 1
      body: hi there
      valid_status_codes: [250, 251]
)");
  EXPECT_EQ(config.address, "10.0.0.1");
  EXPECT_EQ(config.port, 9200);
  EXPECT_EQ(config.metrics_path, "/stats");
  EXPECT_EQ(config.log.level, "info");
  EXPECT_EQ(config.log.log_path, "/tmp/x.log");
  ASSERT_EQ(config.modules.size(), 1u);
  const Module& m = config.modules.at("default");
  EXPECT_EQ(m.prober, "smtp");
  EXPECT_EQ(m.timeout, seconds{5});
  const SMTPProbe& s = m.smtp;
  // A mode key fills two fields: the enum value the word stands for and the word as it was
  // written.
  EXPECT_EQ(s.ip_protocol, IpProtocol::kIp4);
  EXPECT_EQ(s.ip_protocol_word, "ip4");
  EXPECT_EQ(s.ip_protocol_fallback, true);
  EXPECT_EQ(s.tls, TlsMode::kStartTls);
  EXPECT_EQ(s.tls_word, "starttls");
  EXPECT_EQ(s.tls_config.ca_file, ca->ca_file);
  EXPECT_EQ(s.tls_config.client_context, nullptr);  // made when the settings are resolved
  EXPECT_EQ(s.tls_config.cert, "CERT");
  EXPECT_EQ(s.tls_config.key_ref, "vault:key");
  EXPECT_EQ(s.tls_config.server_name, "mail.example");
  // The file says yes, not true; it is read as a boolean because of the key it stands under. The
  // same word under ehlo would stay text.
  EXPECT_TRUE(s.tls_config.insecure_skip_verify);
  EXPECT_TRUE(s.tls_config.allow_hostname_override);
  // The words become the version numbers TLS uses on the wire: TLS12 is 0x0303, or 771, and TLS13
  // is 0x0304, or 772.
  EXPECT_EQ(s.tls_config.min_version, 771);
  EXPECT_EQ(s.tls_config.max_version, 772);
  EXPECT_EQ(s.auth.username, "alice");
  EXPECT_EQ(s.auth.password, "secret");
  EXPECT_EQ(s.ehlo, "probe.local");
  EXPECT_EQ(s.mail_from, "a@example.com");
  EXPECT_EQ(s.mail_to, "b@example.com");
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(s.headers, (std::map<std::string, std::string>{{"Subject", "hello"}, {"X-Test", "1"}}));
  EXPECT_EQ(s.body, "hi there");
  EXPECT_EQ(s.valid_status_codes, (std::vector<std::int64_t>{250, 251}));
}

TEST(ParseConfigTest, TextKeysKeepScalarsAsWritten) {
  // The key decides the type, not the look of the scalar: yes does not become a boolean, 25 does
  // not become a number and 1.50 keeps its last zero. Quotes are removed, and the block scalar
  // keeps its inner and its final line break.
  const SMTPProbe s = ParseSMTP(
      "      ehlo: yes\n"
      "      mail_to: 25\n"
      "      mail_from: 1.50\n"
      "      tls: TLS\n"
      "      preferred_ip_protocol: \"quoted: text\"\n"
      "      body: |\n        line one\n        line two\n");
  EXPECT_EQ(s.ehlo, "yes");
  EXPECT_EQ(s.mail_to, "25");
  EXPECT_EQ(s.mail_from, "1.50");
  // The word is kept with its capitals, although it matches no mode in that spelling.
  EXPECT_EQ(s.tls_word, "TLS");
  EXPECT_EQ(s.ip_protocol_word, "quoted: text");
  EXPECT_EQ(s.body, "line one\nline two\n");
}

TEST(ParseConfigTest, IntegersAreYamlNumbersWithTheFractionCut) {
  // port is just a convenient integer key here: the reader accepts the whole int64 range, -3
  // included. A leading zero does not mean octal, so 0755 is 755, while 0o17 is octal and gives
  // 15. 2.5E1 is scaled to 25 before a fraction would be cut.
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"9125", 9125}, {"+7", 7},     {"-3", -3},     {"0", 0},
      {"9125.9", 9125}, {"-1.5", -1}, {"1e3", 1000}, {"2.5E1", 25},
      {"0x1F", 31},   {"0o17", 15},  {"0755", 755},  {"9223372036854775807", 9223372036854775807},
  };
  for (const Case& c : cases) {
    const Config config = MustParse(std::string("port: ") + c.value + "\n");
    EXPECT_EQ(config.port, c.want) << c.value;
  }
  // Quoted digits are text and are refused even though they look like a number. 1e30 and
  // 9223372036854775808 are numbers but do not fit into int64. The expected prefix ends before the
  // reason, so one check serves all these kinds of error.
  for (const char* bad : {"\"9125\"", "'80'", "abc", "yes", "1_000", ".inf", "[1]", "{a: 1}", "1e30",
                          "9223372036854775808"}) {
    EXPECT_THAT(ParseError(std::string("port: ") + bad + "\n"), HasSubstr("line 1: port: ")) << bad;
  }
}

TEST(ParseConfigTest, BooleansAreTheYaml11Words) {
  for (const char* word : {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"}) {
    // The field is an optional bool, so comparing with true also fails when the word left it
    // unset.
    EXPECT_EQ(ParseSMTP(std::string("      ip_protocol_fallback: ") + word + "\n").ip_protocol_fallback, true)
        << word;
  }
  for (const char* word : {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"}) {
    // The key is given twice, first as true, so the false must come from the word under test
    // replacing an earlier value. This relies on the later of two repeated keys winning.
    SMTPProbe s = ParseSMTP(std::string("      ip_protocol_fallback: true\n      ip_protocol_fallback: ") +
                            word + "\n");
    EXPECT_EQ(s.ip_protocol_fallback, false) << word;
  }
  // Only the listed spellings count: tRUE mixes cases in a way none of them does, 1 is a number,
  // and a quoted "true" is text.
  for (const char* bad : {"\"true\"", "1", "tRUE", "maybe", "[true]"}) {
    EXPECT_THAT(ParseError(std::string("modules:\n  m:\n    smtp:\n      ip_protocol_fallback: ") + bad + "\n"),
                HasSubstr("line 4: modules.m.smtp.ip_protocol_fallback: "))
        << bad;
  }
}

TEST(ParseConfigTest, DurationsTakeTheSyntaxOrBareNanoseconds) {
  // A bare number counts nanoseconds and loses its fraction, so 5.9 is 5ns. Text with units is
  // summed, 1m30s being 60 + 30 = 90 seconds, and may be negative. Quoted text has to carry a
  // unit, except that a zero needs none: '0' is accepted.
  struct Case {
    const char* value;
    nanoseconds want;
  } cases[] = {
      {"5", nanoseconds{5}},      {"5.9", nanoseconds{5}},      {"5s", seconds{5}},
      {"\"5s\"", seconds{5}},     {"1m30s", seconds{90}},       {"1.5h", std::chrono::minutes{90}},
      {"0", nanoseconds{0}},      {"'0'", nanoseconds{0}},      {"-2s", seconds{-2}},
  };
  for (const Case& c : cases) {
    const Config config = MustParse(std::string("modules:\n  m:\n    timeout: ") + c.value + "\n");
    EXPECT_EQ(config.modules.at("m").timeout, c.want) << c.value;
  }
  // The quoted "5" is the counterpart of the bare 5 above: as text it lacks a unit. 7d fails
  // because days are not a unit of this syntax, and 5 s because of the space.
  for (const char* bad : {"7d", "\"5\"", "yes", "5 s", "{a: 1}"}) {
    EXPECT_THAT(ParseError(std::string("modules:\n  m:\n    timeout: ") + bad + "\n"),
                HasSubstr("line 3: modules.m.timeout: "))
        << bad;
  }
}

TEST(ParseConfigTest, CollectsEveryMismatchAndKeepsReading) {
  // Good and bad keys alternate, so a reader that stopped at its first mismatch would miss both
  // later errors and later values. The line notes must be kept in step with the text, since the
  // messages are checked against them.
  const std::string text =
      "port: \"80\"\n"                // line 1
      "address: 1.2.3.4\n"            // line 2
      "metricsPath: {a: b}\n"         // line 3
      "modules:\n"                    // line 4
      "  m:\n"                        // line 5
      "    timeout: 7d\n"             // line 6
      "    prober: smtp\n"            // line 7
      "    smtp:\n"                   // line 8
      "      valid_status_codes: [250, x]\n"  // line 9
      "      ehlo: ok\n";             // line 10
  Config into;
  Status status = ParseConfig(text, into);
  ASSERT_FALSE(status.ok());
  // One status carries all the mismatches. A sequence element is named by its index from zero, so
  // the x in [250, x] is valid_status_codes[1].
  EXPECT_THAT(status.message(), AllOf(HasSubstr("line 1: port: \"80\" is not an integer"),
                                      HasSubstr("line 3: metricsPath: a mapping is not text"),
                                      HasSubstr("line 6: modules.m.timeout: \"7d\" is not a duration"),
                                      HasSubstr("line 9: modules.m.smtp.valid_status_codes[1]: \"x\"")));
  // What did read is set, even though the caller will drop the record.
  EXPECT_EQ(into.address, "1.2.3.4");
  // The prober stands after the bad timeout in the same module, so one bad value does not end the
  // reading of its mapping either.
  EXPECT_EQ(into.modules["m"].prober, "smtp");
  EXPECT_EQ(into.modules["m"].smtp.ehlo, "ok");
}

TEST(ParseConfigTest, WrongShapesAreMismatches) {
  // At the top level there is no key yet, so the message goes straight from the line number to the
  // reason. Scalars are quoted in the message, while sequences and mappings are named by their
  // kind.
  EXPECT_THAT(ParseError("just text\n"), HasSubstr("line 1: \"just text\" is not a mapping"));
  EXPECT_THAT(ParseError("- a\n- b\n"), HasSubstr("is not a mapping"));
  EXPECT_THAT(ParseError("modules: [a, b]\n"), HasSubstr("line 1: modules: a sequence is not a mapping"));
  EXPECT_THAT(ParseError("modules:\n  m: text\n"), HasSubstr("line 2: modules.m: \"text\" is not a mapping"));
  EXPECT_THAT(ParseError("log: [1]\n"), HasSubstr("line 1: log: a sequence is not a mapping"));
  EXPECT_THAT(ParseError("modules:\n  m:\n    smtp:\n      headers: [a]\n"),
              HasSubstr("line 4: modules.m.smtp.headers: a sequence is not a mapping"));
  EXPECT_THAT(ParseError("modules:\n  m:\n    smtp:\n      valid_status_codes: 250\n"),
              HasSubstr("is not a sequence"));
  // An empty key in the path of a mismatch.
  EXPECT_THAT(ParseError("modules: {\"\": {timeout: [1]}}\n"),
              HasSubstr("line 1: modules.\"\".timeout: a sequence is not a duration"));
}

TEST(ParseConfigTest, SyntaxErrorRejectsTheFileBeforeAnyFieldIsSet) {
  Config into;
  into.address = "kept";
  Status status = ParseConfig("address: changed\nport: [1\n", into);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.message(), HasSubstr("line "));
  EXPECT_EQ(into.address, "kept");
}

TEST(ParseConfigTest, EmptyDocumentsChangeNothing) {
  Config prior;
  prior.address = "a";
  prior.port = 1;
  prior.modules["m"].prober = "p";
  // A document that is a lone null, ~, counts as empty and leaves the record alone. A null under a
  // key does not: it resets that key, as the next test shows.
  for (const char* text : {"", "\n\n", "# only a comment\n", "---\n", "~\n"}) {
    const Config got = MustParse(text, prior);
    EXPECT_EQ(got.address, "a") << text;
    EXPECT_EQ(got.port, 1) << text;
    EXPECT_EQ(got.modules.size(), 1u) << text;
  }
}

TEST(ParseConfigTest, NullValuesSetZeroAndAbsentKeysKeepTheirValue) {
  Config prior;
  prior.address = "a";
  prior.port = 1;
  prior.metrics_path = "/m";
  prior.log = {"info", "/x.log"};
  prior.modules["old"].prober = "p";

  // Three spellings of null: nothing after the colon, ~ and the word null. Each one sets its key
  // to zero or empty, and for log that reaches every field of the section.
  Config got = MustParse("address:\nport: ~\nlog: null\n", prior);
  EXPECT_EQ(got.address, "");
  EXPECT_EQ(got.port, 0);
  EXPECT_EQ(got.log.level, "");
  EXPECT_EQ(got.log.log_path, "");
  EXPECT_EQ(got.metrics_path, "/m");  // absent
  EXPECT_EQ(got.modules.size(), 1u);  // absent

  // The null empties the whole map, so the module named old from the prior record is gone. Leaving
  // modules out, as in the parse above, keeps it.
  got = MustParse("modules:\n", prior);
  EXPECT_TRUE(got.modules.empty());

  // A section that is given but incomplete is read over the prior one: only level changes and
  // log_path stays.
  got = MustParse("log:\n  level: warn\n", prior);
  EXPECT_EQ(got.log.level, "warn");
  EXPECT_EQ(got.log.log_path, "/x.log");

  // A module with nothing under it exists with every value at zero.
  got = MustParse("modules:\n  default:\n  other:\n    smtp:\n      tls_config: ~\n      auth:\n");
  ASSERT_EQ(got.modules.count("default"), 1u);
  EXPECT_EQ(got.modules["default"].timeout, nanoseconds{0});
  EXPECT_EQ(got.modules["other"].smtp.auth.username, "");

  // ParseSMTP starts from a fresh record, so each key is first given a value and then repeated as
  // null or empty. Without the first value the checks would pass even if null did nothing.
  const SMTPProbe s = ParseSMTP(
      "      headers: {a: b}\n      headers:\n"
      "      valid_status_codes: [250]\n      valid_status_codes: null\n"
      "      mail_from: x\n      mail_from: ''\n");
  EXPECT_TRUE(s.headers.empty());
  EXPECT_TRUE(s.valid_status_codes.empty());
  EXPECT_EQ(s.mail_from, "");
}

TEST(ParseConfigTest, LaterRepeatedKeysWin) {
  Config got = MustParse("port: 1\nport: 2\naddress: a\naddress: b\n");
  EXPECT_EQ(got.port, 2);
  EXPECT_EQ(got.address, "b");

  // A module named twice is wholly the later definition.
  got = MustParse(
      "modules:\n"
      "  m:\n    prober: first\n    timeout: 5s\n"
      "  m:\n    prober: second\n");
  ASSERT_EQ(got.modules.size(), 1u);
  EXPECT_EQ(got.modules["m"].prober, "second");
  // The 5s of the first definition is not carried over: the second one starts from an empty
  // module. Sections such as log behave differently, as the next case shows.
  EXPECT_EQ(got.modules["m"].timeout, nanoseconds{0});

  // A section given twice: each key takes its last value.
  got = MustParse("log:\n  level: a\n  log_path: p\nlog:\n  level: b\n");
  EXPECT_EQ(got.log.level, "b");
  EXPECT_EQ(got.log.log_path, "p");
}

// Merge keys as YAML 1.1 defines them: a mapping's own keys win wherever
// they stand, an earlier merged mapping wins over a later one, the merge is
// one level deep (an own "smtp" replaces the merged one), and a quoted "<<"
// is an ordinary key.
TEST(ParseConfigTest, MergeKeysFillInWhatAMappingLeavesOut) {
  // Each module isolates one rule. twice reaches base through nested, so merges follow on from one
  // another. tagged marks the key with an explicit !!merge. quoted is the counterexample. self
  // merges the very mapping it stands in, and reading it must still come to an end.
  Config got = MustParse(
      "modules:\n"
      "  base: &base {timeout: 5s, smtp: {ehlo: from-base, mail_from: a@example.com}}\n"
      "  m2:\n    <<: *base\n"
      "  own:\n    smtp: {ehlo: own}\n    <<: *base\n    prober: mine\n    timeout:\n"
      "  listed:\n    <<: [{prober: first, timeout: 1s}, {prober: second, smtp: {ehlo: later}}]\n"
      "  nested: &nested\n    <<: *base\n    prober: n\n"
      "  twice:\n    <<: *nested\n"
      "  tagged:\n    !!merge <<: *base\n"
      "  quoted:\n    '<<': *base\n"
      "  self: &self\n    prober: s\n    <<: *self\n");
  const Module& m2 = got.modules["m2"];
  EXPECT_EQ(m2.timeout, seconds{5});
  EXPECT_EQ(m2.smtp.ehlo, "from-base");
  EXPECT_EQ(m2.smtp.mail_from, "a@example.com");
  const Module& own = got.modules["own"];
  EXPECT_EQ(own.smtp.ehlo, "own");
  // The base module has a mail_from, but only under its own smtp, which the smtp of this module
  // replaces as a whole.
  EXPECT_EQ(own.smtp.mail_from, "");
  EXPECT_EQ(own.prober, "mine");
  EXPECT_EQ(own.timeout, nanoseconds{0});  // an own null wins too
  const Module& listed = got.modules["listed"];
  // In a merge list the earlier mapping wins: first and 1s come from the first entry. The second
  // still supplies smtp, which the first does not have.
  EXPECT_EQ(listed.prober, "first");
  EXPECT_EQ(listed.timeout, seconds{1});
  EXPECT_EQ(listed.smtp.ehlo, "later");
  EXPECT_EQ(got.modules["twice"].prober, "n");
  EXPECT_EQ(got.modules["twice"].smtp.ehlo, "from-base");
  EXPECT_EQ(got.modules["tagged"].timeout, seconds{5});
  // Had the quoted key merged, the timeout would be the 5s of base.
  EXPECT_EQ(got.modules["quoted"].timeout, nanoseconds{0});
  EXPECT_EQ(got.modules["self"].prober, "s");
  EXPECT_EQ(got.modules.count("<<"), 0u);

  // At the top level and in the server settings reader alike.
  got = MustParse("<<: {address: merged, port: 1}\nport: 2\n");
  EXPECT_EQ(got.address, "merged");
  EXPECT_EQ(got.port, 2);
  config::ServerSettings server = config::BuiltInConfig();
  ASSERT_TRUE(config::ParseServerConfig(
                  "defaults: &d {level: info, max_size: 1MB}\nlog:\n  level: warn\n  <<: *d\n", server)
                  .ok());
  // The three log values have three sources: level is the section's own key and wins although the
  // merge stands below it, max_size comes through the merge, and log_path is the built-in default
  // that neither of them touches.
  EXPECT_EQ(server.logging.level, "warn");
  EXPECT_EQ(server.logging.max_size, "1MB");
  EXPECT_EQ(server.logging.log_path, "/var/log/vesk-exporter/mailgauge.log");
}

TEST(ParseConfigTest, MergeValuesMustBeMappings) {
  EXPECT_THAT(ParseError("modules:\n  m:\n    <<: 5\n"),
              HasSubstr("line 3: modules.m.<<: \"5\" is not a mapping or a sequence of mappings to merge"));
  EXPECT_THAT(ParseError("modules:\n  m:\n    <<: [{prober: p}, x]\n"),
              HasSubstr("line 3: modules.m.<<: \"x\" is not a mapping to merge"));

  // Each level merges the one before twice: resolved once per anchor, 30
  // levels read at once; past 32 nested merges the file is refused.
  auto chain = [](int levels) {
    // Each mapping l1, l2 and so on merges its predecessor twice. Following every alias afresh
    // would visit the base 2^30 times, about a billion, at 30 levels. The l keys are unknown at
    // the top level, which earns warnings but no error, so the parse can still succeed.
    std::string text = "base: &m0 {prober: p}\n";
    for (int i = 1; i <= levels; ++i) {
      text += "l" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: [*m" + std::to_string(i - 1) + ", *m" +
              std::to_string(i - 1) + "]}\n";
    }
    return text + "modules:\n  m: *m" + std::to_string(levels) + "\n";
  };
  EXPECT_EQ(MustParse(chain(30)).modules["m"].prober, "p");
  EXPECT_THAT(ParseError(chain(40)), HasSubstr("merges nested more than 32 deep"));
}

// The YAML parser would load what it made of such bytes; they are syntax
// errors, with the place they stand.
TEST(ParseConfigTest, NulBytesAndBrokenUtf8AreSyntaxErrors) {
  struct Case {
    // A std::string rather than a char pointer, because the first text has a NUL byte in its
    // middle.
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {std::string("address: a\nport: 1\x00\n", 20), "yaml: line 2, column 8: NUL byte in the file"},
      {"address: \"a\\0b\"\nehlo: \xff\n", "yaml: line 2, column 7: invalid UTF-8 in the file"},
      {"address: \xc0\xaf\n", "yaml: line 1, column 10: invalid UTF-8 in the file"},          // overlong "/"
      {"address: \xed\xa0\x80\n", "yaml: line 1, column 10: invalid UTF-8 in the file"},      // a surrogate
      {"address: caf\xc3\n", "yaml: line 1, column 13: invalid UTF-8 in the file"},           // cut short
  };
  for (const Case& c : cases) {
    Config into;
    into.address = "kept";
    Status status = ParseConfig(c.text, into);
    EXPECT_EQ(status.message(), c.error);
    // The check comes before any field is written, as with other syntax errors.
    EXPECT_EQ(into.address, "kept");
    config::ServerSettings server = config::BuiltInConfig();
    // The server settings reader has to report the same text, so that the message does not depend
    // on which reader meets the file first.
    EXPECT_EQ(config::ParseServerConfig(c.text, server).message(), c.error);
  }
  // A NUL written as an escape is text like any other.
  EXPECT_EQ(MustParse("address: \"a\\0b\"\n").address, std::string("a\0b", 3));
  // The valid counterpart of the cut-short row: \xc3 followed by its continuation byte \xa9 passes
  // and is kept byte for byte.
  EXPECT_EQ(MustParse("address: caf\xc3\xa9\n").address, "caf\xc3\xa9");
}

// Ignored, with a warning each that names the line and the key: a misspelt
// key must not drop a protection unnoticed. The keys of the server settings
// and the unused settings share the file and are no strangers.
TEST(ParseConfigTest, UnknownKeysAreIgnoredWithAWarningAtAnyDepth) {
  const std::string text =
      "metricspath: /lower\n"                     // 1
      "metrics_path: /underscore\n"               // 2
      "scrape_uri: x\n"                           // 3
      "insecure: true\n"                          // 4
      "web_config_file: /w.yml\n"                 // 5
      "unknown: {deep: [1, 2]}\n"                 // 6
      "log: {level: info, max_age: 1h, colour: red}\n"  // 7
      "modules:\n"                                // 8
      "  m:\n"                                    // 9
      "    extra: 1\n"                            // 10
      "    smtp:\n"                               // 11
      "      allowed_target: [\"mx.example:25\"]\n"  // 12
      "      tls_config:\n        what: ever\n"    // 13, 14
      "      auth:\n        token: t\n"            // 15, 16
      "      headers: {X-Any: 1}\n";              // 17: header names are free
  const Config got = MustParse(text);
  // Neither near miss of metricsPath is taken for it: keys are compared exactly, capitals
  // included.
  EXPECT_EQ(got.metrics_path, "");
  EXPECT_EQ(got.modules.size(), 1u);
  EXPECT_EQ(got.modules.at("m").smtp.allowed_targets, nullptr);
  EXPECT_EQ(Warnings(text), (std::vector<std::string>{
                                "line 1: metricspath: unknown key, ignored",
                                "line 2: metrics_path: unknown key, ignored",
                                "line 6: unknown: unknown key, ignored",
                                "line 7: log.colour: unknown key, ignored",
                                "line 10: modules.m.extra: unknown key, ignored",
                                "line 12: modules.m.smtp.allowed_target: unknown key, ignored",
                                "line 14: modules.m.smtp.tls_config.what: unknown key, ignored",
                                "line 16: modules.m.smtp.auth.token: unknown key, ignored",
                            }));

  // The server settings reader takes its own keys from the same lists.
  config::ServerSettings server = config::BuiltInConfig();
  ASSERT_TRUE(config::ParseServerConfig(text, server).ok());
  // The same text gives this reader the values ParseConfig passed over in silence: web_config_file
  // and the max_age of one hour.
  EXPECT_EQ(server.web_config_file, "/w.yml");
  EXPECT_EQ(server.logging.max_age, hours{1});
}

// The mode words keep their meaning, compared exactly; a word that is none
// of the known ones means plain text (or both families) and is warned
// about, since "TLS" was surely meant as TLS.
TEST(ParseConfigTest, ModeWordsAndTheirWarnings) {
  struct Case {
    const char* word;  // as written after "tls: "
    TlsMode mode;
    bool warned;
  };
  // Empty and null count as not given and bring no warning. The quoted "tls " shows that spaces
  // are not trimmed before the comparison. The bare true is taken as a word here, not as a
  // boolean, and is unknown like ssl.
  const Case cases[] = {
      {"tls", TlsMode::kTls, false},       {"starttls", TlsMode::kStartTls, false},
      {"plain", TlsMode::kPlain, false},   {"none", TlsMode::kPlain, false},
      {"\"\"", TlsMode::kPlain, false},    {"~", TlsMode::kPlain, false},
      {"TLS", TlsMode::kPlain, true},      {"StartTLS", TlsMode::kPlain, true},
      {"STARTTLS", TlsMode::kPlain, true}, {"\"tls \"", TlsMode::kPlain, true},
      {"true", TlsMode::kPlain, true},     {"ssl", TlsMode::kPlain, true},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("modules:\n  m:\n    smtp:\n      tls: ") + c.word + "\n";
    EXPECT_EQ(MustParse(text).modules["m"].smtp.tls, c.mode) << c.word;
    // The text is parsed a second time, since MustParse does not collect warnings.
    const std::vector<std::string> warnings = Warnings(text);
    if (c.warned) {
      // Has to be an ASSERT: warnings[0] is read next and would be out of bounds on an empty list.
      ASSERT_EQ(warnings.size(), 1u) << c.word;
      EXPECT_THAT(warnings[0], AllOf(HasSubstr("line 4: modules.m.smtp.tls: unknown mode \""),
                                     HasSubstr("\" means plain text: the modes are tls, starttls and plain")));
    } else {
      EXPECT_THAT(warnings, ::testing::IsEmpty()) << c.word;
    }
  }
  EXPECT_EQ(Warnings("modules:\n  m:\n    smtp:\n      tls: StartTLS\n"),
            (std::vector<std::string>{"line 4: modules.m.smtp.tls: unknown mode \"StartTLS\" means plain text: the "
                                      "modes are tls, starttls and plain"}));

  // The same rule for the protocol words: IP6 fails on its capitals, ipv4 and tcp4 are simply
  // other words, and all three fall back to kAny with a warning. A null gives kAny too, but
  // silently.
  const std::tuple<const char*, IpProtocol, bool> protocols[] = {
      {"ip4", IpProtocol::kIp4, false}, {"ip6", IpProtocol::kIp6, false}, {"~", IpProtocol::kAny, false},
      {"IP6", IpProtocol::kAny, true},  {"ipv4", IpProtocol::kAny, true}, {"tcp4", IpProtocol::kAny, true},
  };
  for (const auto& [word, protocol, warned] : protocols) {
    const std::string text = std::string("modules:\n  m:\n    smtp:\n      preferred_ip_protocol: ") + word + "\n";
    EXPECT_EQ(MustParse(text).modules["m"].smtp.ip_protocol, protocol) << word;
    EXPECT_EQ(Warnings(text).size(), warned ? 1u : 0u) << word;
  }
  EXPECT_EQ(Warnings("modules:\n  m:\n    smtp:\n      preferred_ip_protocol: ipv4\n"),
            (std::vector<std::string>{"line 4: modules.m.smtp.preferred_ip_protocol: unknown protocol \"ipv4\" "
                                      "prefers neither family: the protocols are ip4 and ip6"}));
}

TEST(ParseConfigTest, TLSVersionWords) {
  struct Case {
    const char* word;
    std::uint16_t want;
  } cases[] = {{"TLS10", 769}, {"TLS11", 770}, {"TLS12", 771}, {"TLS13", 772}, {"\"TLS12\"", 771}, {"~", 0}};
  // The numbers run from 0x0301, or 769, for TLS10 up to 0x0304, or 772, for TLS13. Quoting makes
  // no difference, and a null leaves 0, meaning no version was given.
  for (const Case& c : cases) {
    const SMTPProbe s = ParseSMTP(std::string("      tls_config:\n        min_version: ") + c.word + "\n");
    EXPECT_EQ(s.tls_config.min_version, c.want) << c.word;
  }
  // Unlike an unknown tls mode, an unknown version is an error. The message is compared whole: it
  // carries neither a line number nor a key path. The number 771 is refused although TLS12 is
  // stored as that value.
  for (const char* bad : {"TLS1.2", "tls12", "TLS14", "771", "SSL30"}) {
    EXPECT_EQ(ParseError(std::string("modules:\n  m:\n    smtp:\n      tls_config:\n        max_version: ") + bad +
                         "\n"),
              std::string("unknown TLS version: ") + bad);
  }
}

TEST(ParseConfigTest, TLSSettingsCombinationRules) {
  const std::string kCa = "at most one of ca, ca_file & ca_ref must be configured";
  const std::string kCert = "at most one of cert, cert_file & cert_ref must be configured";
  const std::string kKey = "at most one of key and key_file must be configured";
  const std::string kCertNeedsKey =
      "exactly one of key or key_file must be configured when a client certificate is configured";
  const std::string kKeyNeedsCert =
      "exactly one of cert or cert_file must be configured when a client key is configured";
  struct Case {
    const char* settings;  // lines under tls_config, flow style
    std::string want;      // empty: accepted
  } cases[] = {
      {"{}", ""},
      {"{ca: A}", ""},
      {"{ca_ref: r, cert: c, key: k}", ""},
      {"{cert_ref: c, key_ref: k, server_name: s}", ""},
      {"{ca: A, ca_file: f}", kCa},
      {"{ca_file: f, ca_ref: r}", kCa},
      {"{cert: c, cert_ref: r, key: k}", kCert},
      {"{cert: c, key: k, key_file: f}", kKey},
      {"{cert_file: c}", kCertNeedsKey},
      {"{key_file: k}", kKeyNeedsCert},
      {"{key_ref: k}", kKeyNeedsCert},
      // The rules are checked in order; the first one broken is reported.
      {"{ca: A, ca_ref: r, cert_file: c}", kCa},
      {"{cert: c, cert_file: c2, key: k, key_ref: k2}", kCert},
      {"{cert: c, ca: ''}", kCertNeedsKey},
  };
  // The combinations are checked while parsing, before any of the named files is opened, so
  // made-up names such as f and c will do.
  for (const Case& c : cases) {
    const std::string text = std::string("modules:\n  m:\n    smtp:\n      tls_config: ") + c.settings + "\n";
    Config into;
    Status status = ParseConfig(text, into);
    if (c.want.empty()) {
      EXPECT_TRUE(status.ok()) << c.settings << ": " << status.message();
    } else {
      EXPECT_EQ(status.message(), c.want) << c.settings;
    }
  }
}

// Parsing reads no file; resolving makes a context only for the modules that
// need one, and reports each failure at its module's tls_config, in file
// order, as a mismatch.
TEST(ResolveConfigTest, ContextsAreMadeForTheModulesThatNeedOne) {
  // The modules stand in the file in an order other than that of their names, z before a. That
  // lets the test tell the order in which contexts are made from the order in which failures are
  // reported.
  const std::string text =
      "modules:\n"
      "  z:\n    smtp:\n      tls_config: {ca_file: /z.pem}\n"   // 2-4
      "  a:\n    smtp:\n      tls_config:\n        max_version: TLS12\n"  // 5-8
      "  plain:\n    smtp:\n      tls_config: {insecure_skip_verify: true, server_name: mx}\n";
  Config config = MustParse(text);
  for (const auto& [name, module] : config.modules) EXPECT_EQ(module.smtp.tls_config.client_context, nullptr);

  std::vector<std::string> asked;
  // The maker fails on each call, so the test also shows that one module's failure does not keep
  // the next from being tried. It notes the CA file, or "versions" when there is none, to record
  // which module asked.
  Status status = ResolveConfig(config, [&](const TLSSettings& tls) -> Result<std::shared_ptr<boost::asio::ssl::context>> {
    asked.push_back(tls.ca_file.empty() ? "versions" : tls.ca_file);
    return Status::Error("cannot: " + asked.back());
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"versions", "/z.pem"}));  // by name; "plain" needs none
  // Both failures end up in one status, sorted by line. For module a the line is 8, where the
  // content of tls_config begins, and not 7, where its key stands; in the one-line form of z the
  // two coincide.
  EXPECT_EQ(status.message(),
            "yaml: type mismatches: line 4: modules.z.smtp.tls_config: cannot: /z.pem; "
            "line 8: modules.a.smtp.tls_config: cannot: versions");

  // Without a TLS library a module that asked for its own context does not
  // load: it must not go out with the shared trust instead.
  EXPECT_EQ(LoadError("modules:\n  m:\n    smtp:\n      tls_config: {min_version: TLS13}\n"),
            "yaml: type mismatch: line 4: modules.m.smtp.tls_config: no TLS library to make the client context with");
  // insecure_skip_verify alone does not call for a context of its own, so the module loads without
  // a TLS library and the pointer stays null.
  EXPECT_EQ(LoadSMTP("      tls_config: {insecure_skip_verify: true}\n").tls_config.client_context, nullptr);
}

// Without a value the probe falls back; only an explicit false stops it.
TEST(ParseConfigTest, IpProtocolFallbackRemembersWhetherItWasGiven) {
  // A null here leaves the setting unset instead of making it false, so it cannot switch the
  // fallback off by accident.
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"      preferred_ip_protocol: ip6\n", std::nullopt},
      {"      ip_protocol_fallback:\n", std::nullopt},
      {"      ip_protocol_fallback: false\n", false},
      {"      ip_protocol_fallback: true\n", true},
  };
  for (const auto& [text, want] : cases) {
    const SMTPProbe smtp = ParseSMTP(text);
    EXPECT_EQ(smtp.ip_protocol_fallback, want) << text;
    // FallsBack turns the three states into two: unset and true both give true, and only the
    // stored false gives false.
    EXPECT_EQ(FallsBack(smtp), want.value_or(true)) << text;
  }
}

TEST(ParseConfigTest, QuitAfterAndAuthMechanism) {
  EXPECT_EQ(ParseSMTP("      ehlo: x\n").quit_after, QuitAfter::kNever);
  EXPECT_EQ(ParseSMTP("      auth: {username: u}\n").auth.mechanism, std::nullopt);  // PLAIN
  // The null and empty words mean the same as leaving the key out, kNever, so a probe runs to its
  // end.
  const std::pair<const char*, QuitAfter> steps[] = {
      {"connect", QuitAfter::kConnect}, {"ehlo", QuitAfter::kEhlo}, {"starttls", QuitAfter::kStartTls},
      {"auth", QuitAfter::kAuth},       {"mail", QuitAfter::kMail}, {"rcpt", QuitAfter::kRcpt},
      {"\"\"", QuitAfter::kNever},      {"~", QuitAfter::kNever},
  };
  for (const auto& [word, want] : steps) {
    EXPECT_EQ(ParseSMTP(std::string("      quit_after: ") + word + "\n").quit_after, want) << word;
  }
  // Mechanism names may be written in either case. The error text further down shows cram-md5 as
  // CRAM-MD5, so the word is put in capitals before it is compared and reported.
  const std::pair<const char*, std::optional<AuthMechanism>> mechanisms[] = {
      {"PLAIN", AuthMechanism::kPlain}, {"LOGIN", AuthMechanism::kLogin}, {"login", AuthMechanism::kLogin},
      {"\"\"", std::nullopt},
  };
  for (const auto& [word, want] : mechanisms) {
    EXPECT_EQ(ParseSMTP(std::string("      auth:\n        mechanism: ") + word + "\n").auth.mechanism, want)
        << word;
  }
  // An unknown step or mechanism is a mismatch that rejects the file, where an unknown tls or
  // protocol word only brings a warning. The singular "type mismatch" is used when there is just
  // one.
  EXPECT_EQ(ParseError("modules:\n  m:\n    smtp:\n      quit_after: data\n"),
            "yaml: type mismatch: line 4: modules.m.smtp.quit_after: unknown step \"data\": connect, ehlo, "
            "starttls, auth, mail or rcpt");
  EXPECT_EQ(ParseError("modules:\n  m:\n    smtp:\n      auth:\n        mechanism: cram-md5\n"),
            "yaml: type mismatch: line 5: modules.m.smtp.auth.mechanism: unknown mechanism \"CRAM-MD5\": "
            "PLAIN or LOGIN");
}

TEST(ParseConfigTest, PasswordFileIsReadWithOneFinalLineEndRemoved) {
  testing::TempDir dir;
  struct Case {
    const char* content;
    const char* password;
  };
  // Exactly one \n or \r\n is taken off: "s3cret\n\n" keeps one line break and "s3cret\r\n\r\n"
  // keeps one pair. A lone \r is no line end and stays, as do spaces, which may be part of a
  // password. An empty file gives an empty password.
  const Case cases[] = {
      {"s3cret\n", "s3cret"},         {"s3cret", "s3cret"}, {"s3cret\n\n", "s3cret\n"},
      {" two words \r\n", " two words "}, {"s3cret\r\n\r\n", "s3cret\r\n"}, {"s3cret\r", "s3cret\r"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The same name is written on every pass, so each load must read the file again to see its new
    // content.
    const std::string file = dir.Write("secret", c.content);
    const SMTPProbe smtp = LoadSMTP("      auth:\n        username: u\n        password_file: " + file + "\n");
    EXPECT_EQ(smtp.auth.password, c.password) << c.content;
  }
  // An empty password beside the file is no password at all.
  const std::string file = dir.Write("secret", "s3cret\n");
  EXPECT_EQ(LoadSMTP("      auth:\n        password: \"\"\n        password_file: " + file + "\n").auth.password,
            "s3cret");
  // Parsing alone reads no file.
  EXPECT_EQ(ParseSMTP("      auth:\n        password_file: " + file + "\n").auth.password, "");
}

TEST(ParseConfigTest, PasswordFileErrors) {
  testing::TempDir dir;
  const std::string file = dir.Write("secret", "s3cret\n");
  // File only names a path and creates nothing, which is what makes the open fail with "No such
  // file or directory".
  const std::string missing = dir.File("missing");
  // The key path ends at auth, while the line is that of the password_file entry: 6, not 4.
  EXPECT_EQ(LoadError("modules:\n  m:\n    smtp:\n      auth:\n        username: u\n        password_file: " +
                       missing + "\n"),
            "yaml: type mismatch: line 6: modules.m.smtp.auth: password_file: open " + missing +
                ": No such file or directory");
  // The file exists and is readable, so the refusal can only come from giving both. A password
  // that is empty would not count, as the test above shows.
  EXPECT_EQ(LoadError("modules:\n  m:\n    smtp:\n      auth:\n        password: pw\n        password_file: " +
                       file + "\n"),
            "yaml: type mismatch: line 5: modules.m.smtp.auth: give either password or password_file, not both");
  // Each failure at its own line, in file order, whatever the modules' names.
  EXPECT_EQ(LoadError("modules:\n  z:\n    smtp:\n      auth: {password_file: " + missing +
                      "}\n  a:\n    smtp:\n      auth:\n        password_file: " + dir.path() + "\n"),
            "yaml: type mismatches: line 4: modules.z.smtp.auth: password_file: open " + missing +
                ": No such file or directory; line 8: modules.a.smtp.auth: password_file: " + dir.path() +
                " is not a regular file");
  // Only a regular file: a directory is refused as such, not as a failed read.
  EXPECT_EQ(LoadError("modules:\n  m:\n    smtp:\n      auth:\n        username: u\n        password_file: " +
                       dir.path() + "\n"),
            "yaml: type mismatch: line 6: modules.m.smtp.auth: password_file: " + dir.path() +
                " is not a regular file");
}

// Opening a named pipe for reading waits for a writer; the read must refuse
// it at once instead of holding the start for ever.
TEST(ParseConfigTest, PasswordFileThatIsANamedPipeIsRefusedWithoutWaiting) {
  testing::TempDir dir;
  const std::string fifo = dir.File("secret");
  // ASSERT, because without the pipe the load would fail for a missing file and the test would
  // prove nothing about pipes.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Config config;
  // Runs on a thread of its own, which std::launch::async guarantees, so that this one can keep
  // time. The lambda refers to config and fifo, both declared before the future and therefore
  // still alive while it runs.
  auto parsed = std::async(std::launch::async, [&] {
    return Load("modules:\n  m:\n    smtp:\n      auth:\n        username: u\n        password_file: " + fifo +
                    "\n",
                config);
  });
  // ADD_FAILURE is used since it does not leave the test: the reader has to be released first. The
  // destructor of a future from std::async waits for its thread, so returning here with the read
  // still blocked would hang the whole run.
  if (parsed.wait_for(seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << "the read waited on the pipe";
    // Let the stuck read finish: a writer that opens and closes gives it
    // an empty content.
    ::close(::open(fifo.c_str(), O_WRONLY));
  }
  EXPECT_EQ(parsed.get().message(), "yaml: type mismatch: line 6: modules.m.smtp.auth: password_file: " + fifo +
                                        " is not a regular file");
}

TEST(ParseConfigTest, EachReaderTakesOnlyItsOwnKeys) {
  // A broken module fails the module reader only; a bad log age fails the
  // server settings reader only.
  const std::string text =
      "port: 9000\n"
      "log:\n  level: info\n  max_age: 7d\n"
      "modules:\n  m:\n    smtp:\n      tls_config:\n        cert_file: c\n";
  // The exact comparison also shows that the bad max_age is not mentioned: ParseConfig knows that
  // key but does not read its value.
  EXPECT_EQ(ParseError(text),
            "exactly one of key or key_file must be configured when a client certificate is configured");

  config::ServerSettings server = config::BuiltInConfig();
  Status status = config::ParseServerConfig(text, server);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.message(), AllOf(HasSubstr("line 4: log.max_age: \"7d\" is not a duration"),
                                      Not(HasSubstr("cert"))));
}

TEST(ParseServerConfigTest, ReadsLogSettingsOverDefaults) {
  config::ServerSettings got = config::BuiltInConfig();
  ASSERT_TRUE(config::ParseServerConfig("port: 9999\nlog:\n  level: info\n", got).ok());
  EXPECT_EQ(got.port, 9999);
  EXPECT_EQ(got.address, "127.0.0.1");
  EXPECT_EQ(got.logging.level, "info");
  EXPECT_EQ(got.logging.log_path, "/var/log/vesk-exporter/mailgauge.log");
  EXPECT_EQ(got.logging.max_size, "10MB");
  EXPECT_EQ(got.logging.max_age, hours{168});

  // Starts again from the defaults; otherwise the port 9999 and level info of the first text would
  // carry over into the next checks.
  got = config::BuiltInConfig();
  ASSERT_TRUE(config::ParseServerConfig(
                  "log:\n  log_path: /l\n  max_size: 10MiB\n  max_age: 24h\nmetricsPath: /x\naddress: ::1\n", got)
                  .ok());
  EXPECT_EQ(got.logging.level, "debug");
  EXPECT_EQ(got.logging.log_path, "/l");
  // The size is kept as the text that was written; its unit is not worked out at this point.
  EXPECT_EQ(got.logging.max_size, "10MiB");
  EXPECT_EQ(got.logging.max_age, hours{24});
  EXPECT_EQ(got.metrics_path, "/x");
  EXPECT_EQ(got.address, "::1");
  EXPECT_FALSE(got.process_metrics);
  // Parses into the record already filled above, as the reader allows: only process_metrics is
  // named, so only that changes.
  ASSERT_TRUE(config::ParseServerConfig("process_metrics: true\n", got).ok());
  EXPECT_TRUE(got.process_metrics);

  // A log key with nothing under it empties all four settings.
  got = config::BuiltInConfig();
  // The null reaches past the built-in defaults: level does not return to debug but becomes empty,
  // and max_age becomes zero. Keys outside the section, such as the port, keep their default.
  ASSERT_TRUE(config::ParseServerConfig("log:\n", got).ok());
  EXPECT_EQ(got.logging.level, "");
  EXPECT_EQ(got.logging.log_path, "");
  EXPECT_EQ(got.logging.max_size, "");
  EXPECT_EQ(got.logging.max_age, nanoseconds{0});
  EXPECT_EQ(got.port, 8080);
}

}  // namespace
}  // namespace mailgauge::config
