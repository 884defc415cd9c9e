// Server settings: the listener and log settings the process itself runs
// with, read from the fixed default file during set-up.
//
// Thread safety: these functions run once on the main thread during set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/status.h"

namespace mailgauge::logger {
// The log settings (`log` section).
struct Config {
  std::string level;
  std::string log_path;
  std::string max_size;  // byte-size text, parsed when the logger is set up
  std::chrono::nanoseconds max_age{0};
};
}  // namespace mailgauge::logger

namespace mailgauge::exporter {
// The server settings record (`CommonConfig` of the server).
struct Config {
  logger::Config logging;  // key `log`
  std::string address;
  std::int64_t port = 0;
  std::string metrics_path;  // key `metricsPath`
  std::string web_config_file;  // TLS and logins for the listener; empty: none
};

// The built-in values the server starts from.
Config BuiltInConfig();

// Parses YAML text into `into`, keeping every value the text leaves out.
Status ParseServerConfig(const std::string& yaml_text, Config& into);
}  // namespace mailgauge::exporter

namespace mailgauge::config {
// Two settings that are read and kept but steer nothing.
struct Settings {
  std::string scrape_uri;
  bool insecure = false;
};

// `loadConfig` of the server: reads `default_path` into `common` (keeping the
// built-in values on any failure, with the messages logged), then applies the
// listener override from `LoadConfig(config_file)`. Never fails.
void LoadServerConfig(const std::string& default_path, const std::string& config_file,
                      exporter::Config& common);

// `Unpack`: decodes the first YAML document of `default_path` into `settings`.
// A missing file is logged and is success; an empty file fails with "EOF".
Status Unpack(const std::string& default_path, Settings& settings);
}  // namespace mailgauge::config
