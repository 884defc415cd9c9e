// The server settings: the built-in values and the parser of the default
// file's keys.
#include "config/server_settings.h"

#include "config/file_keys.h"
#include "config/yaml_reader.h"

namespace mailgauge {
namespace {

using config::detail::YamlReader;

// Fills only the fields whose keys turn up: a key that matches none of the names changes nothing
// here, and a field whose key is absent keeps the value it had.
void ReadLogging(YamlReader& reader, const YAML::Node& node, config::LogSettings& logging) {
  reader.ReadRecord(node, logging, config::keys::kLog, [&](const std::string& key, const YAML::Node& value) {
    if (key == "level") reader.ReadText(value, logging.level);
    if (key == "log_path") reader.ReadText(value, logging.log_path);
    if (key == "max_size") reader.ReadText(value, logging.max_size);
    if (key == "max_age") reader.ReadDuration(value, logging.max_age);
  });
}

}  // namespace

namespace config {

// web_config_file and process_metrics are not set here, so they keep the record's own defaults,
// empty and false.
ServerSettings BuiltInConfig() {
  ServerSettings config;
  config.logging.level = "debug";
  config.logging.log_path = "/var/log/vesk-exporter/mailgauge.log";
  config.logging.max_size = "10MB";
  // 168 hours is seven days, converted to the nanoseconds of max_age.
  config.logging.max_age = std::chrono::hours(168);
  config.address = "127.0.0.1";
  config.port = 8080;
  config.metrics_path = "/metrics";
  config.state_dir = "/var/lib/mailgauge";
  return config;
}

// Values go straight into `into` as their keys are visited, so an error may come after some fields
// have changed. StartupSettings::LoadSettings passes a copy of its record and moves it back only
// on success.
Status ParseServerConfig(const std::string& yaml_text, ServerSettings& into) {
  return config::detail::ReadDocument(yaml_text, [&](YamlReader& reader, const YAML::Node& root) {
    reader.VisitMapping(root, config::keys::kTop, [&](const std::string& key, const YAML::Node& value) {
      if (key == "log") ReadLogging(reader, value, into.logging);
      if (key == "address") reader.ReadText(value, into.address);
      if (key == "port") reader.ReadInt(value, into.port);
      if (key == "metricsPath") reader.ReadText(value, into.metrics_path);
      if (key == "web_config_file") reader.ReadText(value, into.web_config_file);
      if (key == "process_metrics") reader.ReadBool(value, into.process_metrics);
      if (key == "state_dir") reader.ReadText(value, into.state_dir);
    });
  });
}

}  // namespace config

}  // namespace mailgauge
