/*
 * Pins down the exact text of the health reply and the configuration page. JSON quoting is checked
 * through a table of inputs, including broken UTF-8. For the configuration page, one test covers
 * the fixed head, and most others build a Config in memory, render it and compare what follows the
 * head, either whole or in telling fragments. The same tests guard two rules: configured text is
 * escaped as HTML, and passwords never reach the page.
 */
#include "pages/status_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mailgauge::pages {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(HealthzTest, Body) {
  EXPECT_EQ(HealthzBody("mailgauge"),
            "{\"status\":\"ok\",\"message\":\"mailgauge is running normally.\"}\n");
  EXPECT_EQ(HealthzBody("<a&b>"),
            "{\"status\":\"ok\",\"message\":\"\\u003ca\\u0026b\\u003e is running normally.\"}\n");
}

TEST(HealthzTest, JsonQuote) {
  struct Case {
    // Held as std::string, not as a C string, because one input contains a zero byte and needs its
    // explicit length of 3.
    std::string in, want;
  };
  // Control characters below 0x20 need an escape in JSON, while 0x7f does not and passes through
  // unchanged. U+2028 and U+2029 are escaped although JSON allows them raw, since older JavaScript
  // treats them as line ends. Broken UTF-8 gives one replacement per offending byte, not one per
  // sequence: the three bytes of the surrogate ED A0 80 give three.
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"<script>&amp;", "\"\\u003cscript\\u003e\\u0026amp;\""},
      {"全局 µs \xF0\x9F\x93\xA7", "\"全局 µs \xF0\x9F\x93\xA7\""},  // kept as UTF-8
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      // Not UTF-8: a stray continuation byte, a cut sequence, an overlong
      // slash, a surrogate, and a lead byte that never starts a character.
      {"a\x80z", "\"a\\ufffdz\""},
      {"\xE4\xBD", "\"\\ufffd\\ufffd\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xFF", "\"\\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.in), c.want) << c.in;
}

// Marks where the fixed part of the page stops. The head test keeps everything up to and including
// it, and AfterHead returns everything behind it, so together they cover the page without overlap.
constexpr std::string_view kHeadEnd = "<body>\n    <h1>Mailgauge Configuration</h1>";

// The page without its fixed head.
std::string AfterHead(const std::string& page) {
  std::size_t end = page.find(kHeadEnd);
  EXPECT_NE(end, std::string::npos);
  // The result begins right after the heading, which is why the expected texts below open with a
  // line feed.
  return page.substr(end + kHeadEnd.size());
}

TEST(ConfigPageTest, HeadIsFixedHtml) {
  std::string page = RenderConfigPage(config::Config{});
  // An empty configuration is enough here, as the head does not depend on any setting.
  std::string head = page.substr(0, page.find(kHeadEnd) + kHeadEnd.size());
  EXPECT_EQ(head.rfind("<!DOCTYPE html>\n<html>\n<head>\n", 0), 0u);
  EXPECT_TRUE(head.ends_with("</head>\n<body>\n    <h1>Mailgauge Configuration</h1>"));
  for (const char* needle :
       {"    <meta charset=\"UTF-8\">\n",
        "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n",
        "    <title>Mailgauge Configuration</title>\n", "font-family: Arial, sans-serif;",
        "color: #1976D2;", "border-bottom: 1px solid #ddd;", "color: #2196F3;",
        "background-color: #f5f5f5;", "overflow-x: auto;", "'Courier New', monospace;",
        "border: 1px solid #e0e0e0;", "font-size: 1.2em;", "color: #999;",
        "font-style: italic;"}) {
    EXPECT_NE(head.find(needle), std::string::npos) << needle;
  }
  // Indented with blanks only, four per level.
  std::size_t start = 0;
  // Walks the head line by line. The last line has no line feed, so its end becomes the size of
  // the head; start then moves one past that and the loop stops.
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string::npos) end = head.size();
    std::string_view line(head.data() + start, end - start);
    std::size_t indent = line.find_first_not_of(' ');
    EXPECT_EQ(line.find('\t'), std::string_view::npos) << line;
    // Lines that are empty or hold only blanks have no first character to measure and are exempt
    // from the indent rule.
    if (indent != std::string_view::npos) {
      EXPECT_EQ(indent % 4, 0u) << line;
    }
    start = end + 1;
  }
}

TEST(ConfigPageTest, NoModules) {
  // Listener values as stored, without defaults filled in.
  EXPECT_EQ(AfterHead(RenderConfigPage(config::Config{})),
            "\n    <h2>全局设置</h2>\n    <pre><code>地址: \n端口: 0\n指标路径: \n</code></pre>"
            "<h2>模块配置</h2><p>未配置任何模块</p>\n</body>\n</html>");
}

// The common starting point for the tests that need a filled-in module. Protocol and TLS mode are
// set both as enum and as word: the page prints the words, so a module built with the enums alone
// would show empty values on those lines. Changing a value here also means changing head_values in
// ModuleBlocks.
config::Module BaseModule() {
  config::Module m;
  m.prober = "smtp";
  m.timeout = 5s;
  m.smtp.ip_protocol = config::IpProtocol::kIp4;
  m.smtp.ip_protocol_word = "ip4";
  m.smtp.ip_protocol_fallback = true;
  m.smtp.tls = config::TlsMode::kStartTls;
  m.smtp.tls_word = "starttls";
  m.smtp.ehlo = "probe.example";
  return m;
}

TEST(ConfigPageTest, ModuleBlocks) {
  // Each case edits a fresh base module and gives only the lines that the edit adds behind the
  // EHLO line. An empty tail therefore claims that the edit leaves no trace on the page.
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(config::Module&);
    std::string block_tail;  // after "  EHLO: probe.example"
  };
  const std::string head_values = "探测器: smtp\n超时: 5s\nSMTP设置:\n  首选IP协议: ip4\n"
                                  "  IP协议回退: true\n  TLS模式: starttls\n  EHLO: probe.example";
  // Optional lines appear only for values that are set, in a fixed order: sender, recipient,
  // credentials, allowed targets. The user name decides whether the credentials block is shown at
  // all, so a password on its own adds nothing, not even the hidden marker.
  const Case cases[] = {
      {"nothing optional", [](config::Module&) {}, ""},
      {"sender and recipient",
       [](config::Module& m) {
         m.smtp.mail_from = "a@example.org";
         m.smtp.mail_to = "b@example.org";
       },
       "\n  发件人: a@example.org\n  收件人: b@example.org"},
      {"recipient only", [](config::Module& m) { m.smtp.mail_to = "b@example.org"; },
       "\n  收件人: b@example.org"},
      {"user and password",
       [](config::Module& m) {
         m.smtp.mail_from = "a@example.org";
         m.smtp.auth = {"alice", "s3cret-pw"};
       },
       "\n  发件人: a@example.org\n  认证:\n    用户名: alice\n    密码: <hidden>"},
      {"password without user", [](config::Module& m) { m.smtp.auth.password = "s3cret-pw"; }, ""},
      {"allowed targets after the credentials",
       [](config::Module& m) {
         m.smtp.auth = {"alice", "s3cret-pw"};
         // The list is held through a pointer, which keeps three states apart: no list prints no
         // line, an empty list prints that there are none, and a filled one prints its entries one
         // per line.
         auto list = std::make_shared<std::vector<config::TargetPattern>>();
         for (const char* entry : {"smtp.example.com:587", "[2001:db8::]/32:*"}) {
           list->emplace_back();
           // Only the text is filled in, because the page repeats an entry as written and does not
           // rebuild it from parsed parts.
           list->back().text = entry;
         }
         m.smtp.allowed_targets = list;
       },
       "\n  认证:\n    用户名: alice\n    密码: <hidden>\n  允许的目标:\n    smtp.example.com:587\n    "
       "[2001:db8::]/32:*"},
      {"an empty list of allowed targets",
       [](config::Module& m) { m.smtp.allowed_targets = std::make_shared<std::vector<config::TargetPattern>>(); },
       "\n  允许的目标: 无"},
      {"step metrics", [](config::Module& m) { m.smtp.step_metrics = true; }, "\n  步骤指标: true"},
      {"hostname override",
       [](config::Module& m) { m.smtp.tls_config.allow_hostname_override = true; },
       "\n  允许请求指定TLS主机名: true"},
      // What the probe will use, for the modules that set it.
      {"quit after a step", [](config::Module& m) { m.smtp.quit_after = config::QuitAfter::kRcpt; },
       "\n  在此步骤后退出: rcpt"},
      {"a mechanism, under the credentials",
       [](config::Module& m) {
         m.smtp.auth = {"alice", "s3cret-pw"};
         // The mechanism line depends on the value being set. The plain user and password case
         // above leaves it unset and expects no such line.
         m.smtp.auth.mechanism = config::AuthMechanism::kLogin;
       },
       "\n  认证:\n    用户名: alice\n    密码: <hidden>\n    机制: LOGIN"},
      {"PLAIN when it is written",
       [](config::Module& m) {
         m.smtp.auth = {"alice", "s3cret-pw"};
         // PLAIN set explicitly must be shown, which tells it apart from a mechanism that was left
         // unset.
         m.smtp.auth.mechanism = config::AuthMechanism::kPlain;
       },
       "\n  认证:\n    用户名: alice\n    密码: <hidden>\n    机制: PLAIN"},
      {"the TLS settings that are no secret",
       [](config::Module& m) {
         config::TLSSettings& tls = m.smtp.tls_config;
         // Certificates given inline have no line in the expected block, so printing them would
         // break the exact comparison. Only the file settings appear, as paths.
         tls.ca = tls.cert = "-----BEGIN CERTIFICATE-----";
         // Uses the same text as the passwords in the other cases, so the single search at the end
         // of the loop also covers an inline private key.
         tls.key = "s3cret-pw";
         tls.ca_file = "/etc/ca.pem";
         tls.cert_file = "/etc/client.pem";
         tls.key_file = "/etc/client.key";
         tls.server_name = "mx.example";
         tls.insecure_skip_verify = true;
         // Versions are stored as the protocol's own numbers: 0x0303 is TLS 1.2 and 0x0304 is TLS
         // 1.3, shown on the page as TLS12 and TLS13.
         tls.min_version = 0x0303;
         tls.max_version = 0x0304;
       },
       "\n  TLS配置:\n    CA文件: /etc/ca.pem\n    证书文件: /etc/client.pem\n    私钥文件: /etc/client.key"
       "\n    服务器名称: mx.example\n    跳过证书验证: true\n    最低TLS版本: TLS12\n    最高TLS版本: TLS13"},
      {"one TLS setting", [](config::Module& m) { m.smtp.tls_config.min_version = 0x0301; },
       "\n  TLS配置:\n    最低TLS版本: TLS10"},
  };
  for (const Case& c : cases) {
    // Configuration and module are rebuilt for each case, so no edit carries over into the next
    // one.
    config::Config cfg;
    cfg.address = "127.0.0.1";
    cfg.port = 9125;
    cfg.metrics_path = "/metrics";
    config::Module m = BaseModule();
    c.edit(m);
    cfg.modules["mx"] = m;
    std::string page = RenderConfigPage(cfg);
    // Compares everything behind the head, down to the closing tag. A line that is added, lost or
    // moved fails the case, not only a wrong value.
    EXPECT_EQ(AfterHead(page),
              "\n    <h2>全局设置</h2>\n    <pre><code>地址: 127.0.0.1\n端口: 9125\n"
              "指标路径: /metrics\n</code></pre><h2>模块配置</h2>"
              "<div class=\"module\">\n    <div class=\"module-name\">mx</div>\n    <pre><code>" +
                  head_values + c.block_tail + "\n</code></pre>\n</div>\n</body>\n</html>")
        << c.what;
    // Searches the whole page, head included. It gives a direct answer about the secret even when
    // the comparison above fails for another reason.
    EXPECT_EQ(page.find("s3cret-pw"), std::string::npos) << c.what;
  }
}

// Every value from the file is text on the page, never markup; the password
// marker alone stays raw, as it always was.
TEST(ConfigPageTest, ValuesAreEscapedButThePasswordMarkerIsKept) {
  // Contains each character that HTML escaping touches, and an ampersand that already starts an
  // entity. That one must be escaped again, so "&amp;" becomes "&amp;amp;"; leaving it alone would
  // change the text a reader sees. Both kinds of quote are expected in numeric form.
  const std::string markup = "<b x='1'>\"&amp;\"</b>";
  const std::string escaped = "&lt;b x=&#39;1&#39;&gt;&#34;&amp;amp;&#34;&lt;/b&gt;";
  config::Config cfg;
  cfg.address = markup;
  cfg.port = 1;
  cfg.metrics_path = markup;
  // Built without BaseModule, so the timeout and the fall-back setting keep their defaults and
  // print as 0s and false.
  config::Module m;
  // Puts the same markup into each of these text settings, so one that skips escaping shows up as
  // a difference in the page.
  m.prober = m.smtp.ip_protocol_word = m.smtp.tls_word = m.smtp.ehlo = m.smtp.mail_from = m.smtp.mail_to = markup;
  m.smtp.auth = {markup, "pw"};
  auto list = std::make_shared<std::vector<config::TargetPattern>>(1);
  list->front().text = markup;
  m.smtp.allowed_targets = list;
  // The module's name is the map key and is user text as well; it lands inside the module-name
  // element and needs the same escaping.
  cfg.modules[markup] = m;
  const std::string e = escaped;
  // The one piece of raw markup expected among the values is <hidden>, which the page supplies
  // itself and does not take from the configuration.
  EXPECT_EQ(AfterHead(RenderConfigPage(cfg)),
            "\n    <h2>全局设置</h2>\n    <pre><code>地址: " + e + "\n端口: 1\n指标路径: " + e +
                "\n</code></pre><h2>模块配置</h2><div class=\"module\">\n    <div class=\"module-name\">" + e +
                "</div>\n    <pre><code>探测器: " + e + "\n超时: 0s\nSMTP设置:\n  首选IP协议: " + e +
                "\n  IP协议回退: false\n  TLS模式: " + e + "\n  EHLO: " + e + "\n  发件人: " + e + "\n  收件人: " + e +
                "\n  认证:\n    用户名: " + e + "\n    密码: <hidden>\n  允许的目标:\n    " + e +
                "\n</code></pre>\n</div>\n</body>\n</html>");
}

// The fall-back line shows the setting as written (false when absent); where
// the probe falls back all the same, the line after it says so.
TEST(ConfigPageTest, EffectiveFallback) {
  struct Case {
    config::IpProtocol preferred;
    // Has three states: absent, false and true. Absent and false print the same setting line but
    // can differ in what the probe does.
    std::optional<bool> fallback;
    std::string lines;  // from the fall-back line to the TLS mode
  };
  // With IPv6 preferred, an absent setting still falls back, so the extra line appears; an
  // explicit false prevents that and the line is gone. With IPv4 and true, the setting already
  // tells the whole story.
  const Case cases[] = {
      {config::IpProtocol::kIp6, std::nullopt, "  IP协议回退: false\n  实际IP协议回退: true\n  TLS模式"},
      {config::IpProtocol::kIp6, false, "  IP协议回退: false\n  TLS模式"},
      {config::IpProtocol::kIp4, true, "  IP协议回退: true\n  TLS模式"},
      {config::IpProtocol::kAny, std::nullopt, "  IP协议回退: false\n  TLS模式"},  // nothing to fall back from
  };
  for (const Case& c : cases) {
    config::Config cfg;
    config::Module& m = cfg.modules["m"];
    m.smtp.ip_protocol = c.preferred;
    m.smtp.ip_protocol_fallback = c.fallback;
    // The leading line feed ties the match to the start of a line, and ending at the TLS mode
    // proves that nothing else stands between the two.
    EXPECT_THAT(RenderConfigPage(cfg), HasSubstr("\n" + c.lines)) << c.lines;
  }
}

TEST(ConfigPageTest, TimeoutsAndSeveralModules) {
  config::Config cfg;
  config::Module unset = BaseModule();
  // Zero is printed as the stored value and not replaced by a default. The other module's 90 s
  // must come out as 1m30s.
  unset.timeout = 0s;
  unset.smtp.ip_protocol_fallback = false;
  config::Module slow = BaseModule();
  slow.timeout = 90s;
  cfg.modules["a"] = unset;
  cfg.modules["b"] = slow;
  std::string page = RenderConfigPage(cfg);
  std::size_t a = page.find("<div class=\"module-name\">a</div>");
  std::size_t b = page.find("<div class=\"module-name\">b</div>");
  // Both positions must be real before they are subtracted below.
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  // Makes no assumption about which module comes first. The earlier block ends where the other
  // begins and the later one runs to the end of the page, so a value found in a block belongs to
  // that module and not to its neighbour.
  std::string block_a = page.substr(a, b > a ? b - a : std::string::npos);
  std::string block_b = page.substr(b, a > b ? a - b : std::string::npos);
  EXPECT_NE(block_a.find("\n超时: 0s\n"), std::string::npos);
  EXPECT_NE(block_a.find("\n  IP协议回退: false\n"), std::string::npos);
  EXPECT_NE(block_b.find("\n超时: 1m30s\n"), std::string::npos);
  // The notice for a configuration without modules must not appear beside real ones.
  EXPECT_EQ(page.find("未配置任何模块"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</code></pre>\n</div>\n</body>\n</html>"));
}

// An IMAP module shows its mailbox settings, never its password.
TEST(ConfigPageTest, ImapModuleWithoutItsPassword) {
  config::Config cfg;
  config::Module module;
  module.prober = "imap";
  module.timeout = 10s;
  // Filled separately and then assigned to the module. Its presence goes with a section of its own
  // on the page, labelled with the setting names, in place of the SMTP one.
  config::ImapProbeSettings imap;
  imap.mailbox.tls = config::TlsMode::kStartTls;
  // The angle brackets check that escaping also applies to the IMAP section.
  imap.mailbox.username = "probe<1>";
  imap.mailbox.password = "imap-secret";
  imap.mailbox.mailbox = "Archive";
  imap.step_metrics = true;
  module.imap = imap;
  cfg.modules["box"] = module;
  const std::string page = RenderConfigPage(cfg);
  // The match runs from the prober line to the end of the code block without a gap, so an
  // additional line, such as one for the password, would break it.
  EXPECT_THAT(page, HasSubstr("探测器: imap\n超时: 10s\nimap:\n  tls: starttls\n  username: probe&lt;1&gt;\n"
                              "  mailbox: Archive\n  step_metrics: true\n</code></pre>"));
  // Covers the rest of the page, which the fragment above does not reach.
  EXPECT_THAT(page, Not(HasSubstr("imap-secret")));
  EXPECT_THAT(page, Not(HasSubstr("SMTP设置")));
}

}  // namespace
}  // namespace mailgauge::pages
