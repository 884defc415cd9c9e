// Texts that stay byte for byte: log lines, the probe's failure lines and the
// fixed messages and answer bodies that operators' log searches, alerts and
// scrapers match. They keep their odd spellings on purpose ("sucessfully",
// "Runing" with two blanks, Chinese next to English, a full-width colon);
// docs/COMPATIBILITY.md says why and names the tests that pin them. A text
// that is not here is free to change.
//
// The format strings are {fmt} syntax and are checked against their
// arguments where they are used. Plain constants: safe from any thread.
#pragma once

#include <string_view>

namespace mailgauge::texts {

// --- The process entry (src/main.cpp) ---
inline constexpr std::string_view kSetUpFailed = "服务器设置失败: {}";
inline constexpr std::string_view kRunFailed = "服务器运行失败: {}";
inline constexpr std::string_view kExited = "服务器已退出";

// --- Reading the configuration at start-up (src/config/startup.cpp) ---
// The first load, from the default path, before the command line is read.
inline constexpr std::string_view kConfigPath = "配置文件路径: {}";
inline constexpr std::string_view kDefaultModulesLoaded = "成功加载SMTP配置文件: {}";
inline constexpr std::string_view kDefaultModulesFailed = "加载配置文件错误: {}";
inline constexpr std::string_view kUsingDefaultConfig = "使用默认配置";
inline constexpr std::string_view kListenerSettings = "SMTP服务器配置 - 地址: {}, 端口: {}, 指标路径: {}";
// The colon is the full-width one (U+FF1A).
inline constexpr std::string_view kListenerAlternative = "使用替代配置文件：{}";
inline constexpr std::string_view kModulesAlternative = "Using alternative config file: {}";
// The server settings.
inline constexpr std::string_view kServerSettingsMissing = "Config file {} does not exist, using default configuration";
inline constexpr std::string_view kServerSettingsUnreadable = "Failed to read config file: {}";
inline constexpr std::string_view kServerSettingsUnparsable = "Failed to parse config file: {}";
inline constexpr std::string_view kServerSettingsLoadedFrom = "Loaded config file from: {}";
inline constexpr std::string_view kServerSettingsLoaded = "CommonConfig file loaded";
// The modules of --config.file.
inline constexpr std::string_view kModulesFailed = "Error loading SMTP config: {}";
inline constexpr std::string_view kModulesLoaded = "Loaded SMTP config file: {}";
// The two settings that steer nothing.
inline constexpr std::string_view kUnusedSettingsMissing = "{} file not found";
inline constexpr std::string_view kUnusedSettingsOpenFailed = "Failed to open config file: {}";
inline constexpr std::string_view kUnusedSettingsFailed = "Failed to unpack config: {}";
inline constexpr std::string_view kUseDefaultConfig = "Use default config";
// Errors of a module file load, embedded in the lines above.
inline constexpr std::string_view kConfigNotFound = "config file not found: ";
inline constexpr std::string_view kConfigAlsoTried = " (also tried ";
inline constexpr std::string_view kConfigUnreadable = "error reading config file: ";
inline constexpr std::string_view kConfigUnparsable = "error parsing config file: ";

// --- Values in the configuration file (src/config/) ---
// The key rule names key and key_file only, though key_ref counts too.
inline constexpr std::string_view kTlsOneCa = "at most one of ca, ca_file & ca_ref must be configured";
inline constexpr std::string_view kTlsOneCert = "at most one of cert, cert_file & cert_ref must be configured";
inline constexpr std::string_view kTlsOneKey = "at most one of key and key_file must be configured";
inline constexpr std::string_view kTlsCertNeedsKey =
    "exactly one of key or key_file must be configured when a client certificate is configured";
inline constexpr std::string_view kTlsKeyNeedsCert =
    "exactly one of cert or cert_file must be configured when a client key is configured";
inline constexpr std::string_view kUnknownTlsVersion = "unknown TLS version: ";
inline constexpr std::string_view kByteSizeUnknownUnit = "unhandled size name: ";
inline constexpr std::string_view kByteSizeTooLarge = "too large: ";

// --- Set-up and serving (src/server/) ---
inline constexpr std::string_view kSetUpError = "SetUp error: {}";
inline constexpr std::string_view kCommandLineOverride =
    "Using command-line parameters to override configuration parameters";
inline constexpr std::string_view kLogSizeFailed = "Parsing log size failed: {}";
inline constexpr std::string_view kLimiterInitError = "ratelimit middleware init error: {}";
// On standard output, not through the logger: name, scheme, address.
inline constexpr std::string_view kBanner = "Listening and serving {} on [{}://{}]\n";
inline constexpr std::string_view kServerRunningOn = "Server is running on {}";
inline constexpr std::string_view kSetUpDone = "{} sucessfully setup. SetUp running.";
inline constexpr std::string_view kRunning = "Runing  {}";  // two blanks
// The line ends in a line feed of its own, so the log line ends with two.
inline constexpr std::string_view kListenFailed = "ListenAndServe Error: {}\n";
inline constexpr std::string_view kSignalReceived = "service received signal: {}";
inline constexpr std::string_view kUnknownModuleLogged = "Unknown module requested: {}";

// --- Answer bodies ---
inline constexpr std::string_view kUnknownModuleBody = "Unknown module ";  // then the quoted name and "\n"
inline constexpr std::string_view kNotFoundBody = "404 page not found\n";
inline constexpr std::string_view kHealthzMessage = "{} is running normally.";
inline constexpr std::string_view kRateLimited = "rate limited";  // a 429 body, served as text/html
inline constexpr std::string_view kLimiterSizeInvalid = "limit must be greater than zero";
inline constexpr std::string_view kLimiterIntervalInvalid = "invalid limit";
// Stands for a password on /config, as raw markup among escaped values.
inline constexpr std::string_view kHiddenPassword = "<hidden>";

// --- The logger itself (src/log/) ---
// "warning" and "error" are not level words here: they select warn with these
// two lines.
inline constexpr std::string_view kUnknownLogLevel = "unknown log level: {}, use default level: warn";
inline constexpr std::string_view kSupportedLogLevels = "support level is [debug,info,warn]";
inline constexpr std::string_view kLogWriteFailed = "Failed to write to log, ";  // then the error and "\n"

// --- The probe's failure lines on standard error (src/probe/) ---
// Each opens "<text><error text>". A greeting that fails is reported as an
// EHLO failure, as is a HELO that fails after the EHLO fallback.
inline constexpr std::string_view kProbeTargetFailed = "Failed to parse target address: ";
inline constexpr std::string_view kProbeLookupFailed = "DNS lookup failed: ";
inline constexpr std::string_view kProbeConnectFailed = "Failed to connect to SMTP server: ";
inline constexpr std::string_view kProbeTlsFailed = "TLS connection failed: ";
inline constexpr std::string_view kProbeEhloFailed = "Failed to send EHLO: ";
inline constexpr std::string_view kProbeStartTlsFailed = "STARTTLS failed: ";
inline constexpr std::string_view kProbeAuthFailed = "Authentication failed: ";
inline constexpr std::string_view kProbeMailFailed = "MAIL FROM failed: ";
inline constexpr std::string_view kProbeRcptFailed = "RCPT TO failed: ";
inline constexpr std::string_view kProbeDataFailed = "DATA failed: ";
inline constexpr std::string_view kProbeEndDataFailed = "Failed to close data connection: ";
// Error texts of the SMTP client inside those lines.
inline constexpr std::string_view kSmtpLineBreak = "smtp: a line must not contain CR or LF";
inline constexpr std::string_view kSmtpLineTooLong = "smtp: too long a line in input stream";
inline constexpr std::string_view kSaslChallenge = "sasl: unexpected server challenge";

}  // namespace mailgauge::texts
