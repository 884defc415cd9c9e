// Server settings: the records of the listener and log settings the process
// itself runs with, and of two settings that steer nothing. StartupSettings
// (config/startup.h) reads them from the fixed default file during set-up.
//
// Thread safety: the records are plain values; the functions may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/status.h"

namespace mailgauge::config {

// The log settings (`log` section).
struct LogSettings {
  std::string level;
  std::string log_path;
  std::string max_size;  // byte-size text, parsed when the logger is set up
  std::chrono::nanoseconds max_age{0};
};

// The server settings record, `Server::CommonConfig()`.
struct ServerSettings {
  LogSettings logging;  // key `log`
  std::string address;
  std::int64_t port = 0;
  std::string metrics_path;  // key `metricsPath`
  std::string web_config_file;  // TLS and logins for the listener; empty: none
  bool process_metrics = false;  // the standard process_* metrics on the metrics path
  // Where the round trip keeps its key and the messages in flight.
  std::string state_dir;
};

// The built-in values the server starts from.
ServerSettings BuiltInConfig();

// Parses YAML text into `into`, keeping every value the text leaves out.
Status ParseServerConfig(const std::string& yaml_text, ServerSettings& into);

// Two settings that are read and kept but steer nothing,
// `Server::ExporterConfig()`.
struct ScrapeSettings {
  std::string scrape_uri;
  bool insecure = false;
};
}  // namespace mailgauge::config
