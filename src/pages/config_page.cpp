// The HTML view of the module store's configuration.

#include <fmt/format.h>

#include "config/duration.h"
#include "pages/status_pages.h"
#include "util/frozen_texts.h"
#include "util/quote.h"

namespace mailgauge::pages {
namespace {

constexpr std::string_view kPageHead = R"html(<!DOCTYPE html>
<html>
<head>
    <meta charset="UTF-8">
    <meta name="viewport" content="width=device-width, initial-scale=1.0">
    <title>Mailgauge Configuration</title>
    <style>
        body {
            font-family: Arial, sans-serif;
            margin: 0;
            padding: 20px;
            color: #333;
        }
        h1 {
            color: #1976D2;
            border-bottom: 1px solid #ddd;
            padding-bottom: 10px;
        }
        h2 {
            color: #2196F3;
            margin-top: 20px;
        }
        pre {
            background-color: #f5f5f5;
            padding: 15px;
            border-radius: 4px;
            overflow-x: auto;
        }
        code {
            font-family: 'Courier New', monospace;
        }
        .module {
            margin-bottom: 30px;
            border: 1px solid #e0e0e0;
            border-radius: 4px;
            padding: 15px;
        }
        .module-name {
            font-weight: bold;
            font-size: 1.2em;
            margin-bottom: 10px;
        }
        .hidden {
            color: #999;
            font-style: italic;
        }
    </style>
</head>
<body>
    <h1>Mailgauge Configuration</h1>)html";

constexpr std::string_view kModulesHeading = "<h2>模块配置</h2>";
constexpr std::string_view kNoModules = "<p>未配置任何模块</p>";
constexpr std::string_view kModuleEnd = "\n</code></pre>\n</div>";
constexpr std::string_view kPageEnd = "\n</body>\n</html>";

// Every value from the file is escaped: a module name or an EHLO name must
// not become markup on the operator's page.
std::string Html(std::string_view text) { return util::EscapeHtml(text); }

std::string_view QuitAfterWord(config::QuitAfter after) {
  switch (after) {
    case config::QuitAfter::kConnect:
      return "connect";
    case config::QuitAfter::kEhlo:
      return "ehlo";
    case config::QuitAfter::kStartTls:
      return "starttls";
    case config::QuitAfter::kAuth:
      return "auth";
    case config::QuitAfter::kMail:
      return "mail";
    case config::QuitAfter::kRcpt:
      return "rcpt";
    case config::QuitAfter::kNever:
      break;
  }
  return "";
}

// A TLS version as the file writes it (0x0303 is "TLS12").
std::string VersionWord(std::uint16_t version) { return fmt::format("TLS1{}", version - 0x0301); }

// The tls_config keys the probe acts on, except the secrets and the inline
// certificates; nothing when the module sets none of them.
void AppendTlsSettings(const config::TLSSettings& tls, std::string& page) {
  auto out = std::back_inserter(page);
  std::string lines;
  auto line = std::back_inserter(lines);
  if (!tls.ca_file.empty()) fmt::format_to(line, "\n    CA文件: {}", Html(tls.ca_file));
  if (!tls.cert_file.empty()) fmt::format_to(line, "\n    证书文件: {}", Html(tls.cert_file));
  if (!tls.key_file.empty()) fmt::format_to(line, "\n    私钥文件: {}", Html(tls.key_file));
  if (!tls.server_name.empty()) fmt::format_to(line, "\n    服务器名称: {}", Html(tls.server_name));
  if (tls.insecure_skip_verify) lines.append("\n    跳过证书验证: true");
  if (tls.min_version != 0) fmt::format_to(line, "\n    最低TLS版本: {}", VersionWord(tls.min_version));
  if (tls.max_version != 0) fmt::format_to(line, "\n    最高TLS版本: {}", VersionWord(tls.max_version));
  if (!lines.empty()) fmt::format_to(out, "\n  TLS配置:{}", lines);
}

std::string_view ImapTlsWord(config::TlsMode mode) {
  switch (mode) {
    case config::TlsMode::kTls:
      return "tls";
    case config::TlsMode::kStartTls:
      return "starttls";
    case config::TlsMode::kPlain:
      break;
  }
  return "none";
}

// Each route's settings, the mailbox password left out.
void RenderRoutes(const config::RouteSettings& routes, std::string& page) {
  auto out = std::back_inserter(page);
  page.append("\n<h2>Round trip routes</h2>");
  for (const config::Route& route : routes.routes) {
    const config::ImapSettings& imap = route.imap;
    fmt::format_to(out,
                   "<div class=\"module\">\n    <div class=\"module-name\">{}</div>\n"
                   "    <pre><code>module: {}\ntarget: {}\nmail_to: {}\ninterval: {}\nmax_wait: {}\n"
                   "late_window: {}\npoll_interval: {}\nfollow_up: {}\ncleanup: {}\nimap:\n  target: {}\n"
                   "  tls: {}\n  username: {}\n  mailbox: {}",
                   Html(route.name), Html(route.module), Html(route.target), Html(route.mail_to),
                   config::FormatDuration(route.interval), config::FormatDuration(route.max_wait),
                   config::FormatDuration(route.late_window), config::FormatDuration(route.poll_interval),
                   config::FormatDuration(route.follow_up), route.cleanup, Html(imap.target), ImapTlsWord(imap.tls), Html(imap.username), Html(imap.mailbox));
    if (!imap.junk_mailbox.empty()) fmt::format_to(out, "\n  junk_mailbox: {}", Html(imap.junk_mailbox));
    if (imap.dedicated_mailbox) page.append("\n  dedicated_mailbox: true");
    page.append(kModuleEnd);
  }
}

// A `prober: imap` module: its mailbox settings as a route's are shown,
// the password left out, and the probe settings it sets.
void RenderImapModule(const std::string& name, const config::Module& module, std::string& page) {
  auto out = std::back_inserter(page);
  const config::ImapProbeSettings& probe = *module.imap;
  const config::ImapSettings& imap = probe.mailbox;
  fmt::format_to(out,
                 "<div class=\"module\">\n    <div class=\"module-name\">{}</div>\n"
                 "    <pre><code>探测器: {}\n超时: {}\nimap:\n  tls: {}\n  username: {}\n  mailbox: {}",
                 Html(name), Html(module.prober), config::FormatDuration(module.timeout), ImapTlsWord(imap.tls),
                 Html(imap.username), Html(imap.mailbox));
  if (!probe.ip_protocol_word.empty()) fmt::format_to(out, "\n  preferred_ip_protocol: {}", Html(probe.ip_protocol_word));
  if (probe.ip_protocol_fallback) fmt::format_to(out, "\n  ip_protocol_fallback: {}", *probe.ip_protocol_fallback);
  if (probe.allowed_targets) {
    page.append("\n  allowed_targets:");
    for (const config::TargetPattern& pattern : *probe.allowed_targets) fmt::format_to(out, "\n    {}", Html(pattern.text));
    if (probe.allowed_targets->empty()) page.append(" []");
  }
  if (probe.step_metrics) page.append("\n  step_metrics: true");
  if (imap.tls_config.allow_hostname_override) page.append("\n  允许请求指定TLS主机名: true");
  AppendTlsSettings(imap.tls_config, page);
  page.append(kModuleEnd);
}

}  // namespace

std::string RenderConfigPage(const config::Config& config, const config::RouteSettings& routes) {
  std::string page(kPageHead);
  auto out = std::back_inserter(page);
  fmt::format_to(out,
                 "\n    <h2>全局设置</h2>\n    <pre><code>地址: {}\n端口: {}\n指标路径: {}\n</code></pre>",
                 Html(config.address), config.port, Html(config.metrics_path));
  page.append(kModulesHeading);
  if (config.modules.empty()) page.append(kNoModules);

  for (const auto& [name, module] : config.modules) {
    if (module.imap) {
      RenderImapModule(name, module, page);
      continue;
    }
    const config::SMTPProbe& smtp = module.smtp;
    // The fall-back line shows the setting as written, false when absent;
    // but with a preferred protocol and no setting the probe falls back,
    // which the line after it then says.
    fmt::format_to(out,
                   "<div class=\"module\">\n    <div class=\"module-name\">{}</div>\n"
                   "    <pre><code>探测器: {}\n超时: {}\nSMTP设置:\n  首选IP协议: {}\n"
                   "  IP协议回退: {}",
                   Html(name), Html(module.prober), config::FormatDuration(module.timeout),
                   Html(smtp.ip_protocol_word), smtp.ip_protocol_fallback.value_or(false));
    if (smtp.ip_protocol != config::IpProtocol::kAny && !smtp.ip_protocol_fallback) {
      fmt::format_to(out, "\n  实际IP协议回退: {}", config::FallsBack(smtp));
    }
    fmt::format_to(out, "\n  TLS模式: {}\n  EHLO: {}", Html(smtp.tls_word), Html(smtp.ehlo));
    if (!smtp.mail_from.empty()) fmt::format_to(out, "\n  发件人: {}", Html(smtp.mail_from));
    if (!smtp.mail_to.empty()) fmt::format_to(out, "\n  收件人: {}", Html(smtp.mail_to));
    // The password itself never reaches the page, only this marker. It is
    // kept as raw markup on purpose, as pages and scrapers have always read
    // it (docs/COMPATIBILITY.md): a browser takes it for an unknown element
    // and shows the label alone.
    if (!smtp.auth.username.empty()) {
      fmt::format_to(out, "\n  认证:\n    用户名: {}\n    密码: {}", Html(smtp.auth.username), texts::kHiddenPassword);
      if (smtp.auth.mechanism) {
        page.append(*smtp.auth.mechanism == config::AuthMechanism::kLogin ? "\n    机制: LOGIN" : "\n    机制: PLAIN");
      }
    }
    if (smtp.allowed_targets) {
      page.append("\n  允许的目标:");
      for (const config::TargetPattern& pattern : *smtp.allowed_targets) fmt::format_to(out, "\n    {}", Html(pattern.text));
      if (smtp.allowed_targets->empty()) page.append(" 无");
    }
    // Shown only when asked for: other modules read as they always have.
    if (smtp.step_metrics) page.append("\n  步骤指标: true");
    if (smtp.tls_config.allow_hostname_override) page.append("\n  允许请求指定TLS主机名: true");
    if (smtp.quit_after != config::QuitAfter::kNever) {
      fmt::format_to(out, "\n  在此步骤后退出: {}", QuitAfterWord(smtp.quit_after));
    }
    AppendTlsSettings(smtp.tls_config, page);
    page.append(kModuleEnd);
  }
  if (!routes.routes.empty()) RenderRoutes(routes, page);
  page.append(kPageEnd);
  return page;
}

}  // namespace mailgauge::pages
