// Reading the server settings: the built-in values, the default file's keys
// and the listener override from the module file.
#include "config/server_settings.h"

#include "config/config.h"
#include "config/file_io.h"
#include "config/yaml_reader.h"
#include "log/log.h"

namespace mailgauge {
namespace {

using config::detail::YamlReader;

void ReadLogging(YamlReader& reader, const YAML::Node& node, logger::Config& logging) {
  reader.ReadRecord(node, logging, [&](const std::string& key, const YAML::Node& value) {
    if (key == "level") reader.ReadText(value, logging.level);
    if (key == "log_path") reader.ReadText(value, logging.log_path);
    if (key == "max_size") reader.ReadText(value, logging.max_size);
    if (key == "max_age") reader.ReadDuration(value, logging.max_age);
  });
}

}  // namespace

namespace exporter {

Config BuiltInConfig() {
  Config config;
  config.logging.level = "debug";
  config.logging.log_path = "/var/log/vesk-exporter/mailgauge.log";
  config.logging.max_size = "10MB";
  config.logging.max_age = std::chrono::hours(168);
  config.address = "127.0.0.1";
  config.port = 8080;
  config.metrics_path = "/metrics";
  return config;
}

Status ParseServerConfig(const std::string& yaml_text, Config& into) {
  return config::detail::ReadDocument(yaml_text, [&](YamlReader& reader, const YAML::Node& root) {
    reader.VisitMapping(root, [&](const std::string& key, const YAML::Node& value) {
      if (key == "log") ReadLogging(reader, value, into.logging);
      if (key == "address") reader.ReadText(value, into.address);
      if (key == "port") reader.ReadInt(value, into.port);
      if (key == "metricsPath") reader.ReadText(value, into.metrics_path);
      if (key == "web_config_file") reader.ReadText(value, into.web_config_file);
    });
  });
}

}  // namespace exporter

namespace config {

void LoadServerConfig(const std::string& default_path, const std::string& config_file,
                      exporter::Config& common) {
  if (detail::IsMissing(default_path)) {
    log::Warning("Config file {} does not exist, using default configuration", default_path);
    return;
  }
  Result<std::string> text = detail::ReadWholeFile(default_path);
  if (!text.ok()) {
    log::Error("Failed to read config file: {}", text.status().message());
    log::Info("Use default config");
    return;
  }
  // Parsed into a copy: keys the file leaves out keep their built-in values,
  // and a file that fails to parse changes nothing at all.
  exporter::Config parsed = common;
  if (Status status = exporter::ParseServerConfig(*text, parsed); !status.ok()) {
    log::Error("Failed to parse config file: {}", status.message());
    log::Info("Use default config");
    return;
  }
  common = std::move(parsed);

  if (Result<Config> listener = LoadConfig(config_file); listener.ok()) {
    if (!listener->address.empty()) common.address = listener->address;
    if (listener->port != 0) common.port = listener->port;
    if (!listener->metrics_path.empty()) common.metrics_path = listener->metrics_path;
  }

  log::Info("Loaded config file from: {}", default_path);
  log::Info("CommonConfig file loaded");
}

Status Unpack(const std::string& default_path, Settings& settings) {
  if (!detail::StatSucceeds(default_path)) {
    log::Error("{} file not found", default_path);
    return Status::Ok();
  }
  bool open_failed = false;
  Result<std::string> text = detail::ReadWholeFile(default_path, &open_failed);
  if (!text.ok()) {
    if (open_failed) log::Error("Failed to open config file: {}", text.status().message());
    return text.status();
  }
  return detail::ReadDocument(
      *text,
      [&](YamlReader& reader, const YAML::Node& root) {
        reader.VisitMapping(root, [&](const std::string& key, const YAML::Node& value) {
          if (key == "scrape_uri") reader.ReadText(value, settings.scrape_uri);
          if (key == "insecure") reader.ReadBool(value, settings.insecure);
        });
      },
      /*eof_without_document=*/true);
}

}  // namespace config
}  // namespace mailgauge
