// The module store and the lock-free reader of the module file.
#include <mutex>

#include "config/config.h"
#include "config/file_io.h"
#include "log/log.h"

namespace mailgauge::config {

SafeConfig::SafeConfig() : current_(std::make_shared<const Config>()) {}

Status SafeConfig::ReloadConfig(const std::string& path) {
  std::string file = path.empty() ? std::string(kDefaultConfigPath) : path;
  if (detail::IsMissing(file)) {
    const std::string alternative = AlternativePath(file);
    if (alternative.empty()) return Status::Error("config file not found: " + file);
    if (detail::IsMissing(alternative)) {
      return Status::Error("config file not found: " + file + " (also tried " + alternative + ")");
    }
    log::Info("Using alternative config file: {}", alternative);
    file = alternative;
  }

  // Reading and parsing stay outside the lock: readers are held up only for
  // the pointer swap.
  Result<std::string> text = detail::ReadWholeFile(file);
  if (!text.ok()) return Status::Error("error reading config file: " + text.status().message());
  auto config = std::make_shared<Config>();
  if (Status status = ParseConfig(*text, *config); !status.ok()) {
    return Status::Error("error parsing config file: " + status.message());
  }

  std::shared_ptr<const Config> fresh = std::move(config);
  {
    std::unique_lock lock(mutex_);
    current_.swap(fresh);
  }
  // The old record (now in `fresh`) is released outside the lock.
  return Status::Ok();
}

std::pair<Module, bool> SafeConfig::GetModule(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto found = current_->modules.find(name);
  if (found == current_->modules.end()) return {Module{}, false};
  return {found->second, true};
}

std::shared_ptr<const Config> SafeConfig::Snapshot() const {
  std::shared_lock lock(mutex_);
  return current_;
}

Result<Config> LoadConfig(const std::string& path) {
  Result<std::string> file = detail::AbsoluteCleanPath(path.empty() ? std::string(kDefaultConfigPath) : path);
  if (!file.ok()) return file.status();

  Result<std::string> text = detail::ReadWholeFile(*file);
  if (!text.ok()) {
    const std::string alternative = AlternativePath(*file);
    if (alternative.empty()) return text.status();
    Result<std::string> alternative_text = detail::ReadWholeFile(alternative);
    if (!alternative_text.ok()) return alternative_text.status();
    log::Info("使用替代配置文件：{}", alternative);
    text = std::move(alternative_text);
  }

  Config config;
  if (Status status = ParseConfig(*text, config); !status.ok()) return status;
  if (config.port == 0) config.port = 9125;
  if (config.address.empty()) config.address = "0.0.0.0";
  if (config.metrics_path.empty()) config.metrics_path = "/metrics";
  return config;
}

std::string AlternativePath(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return "";
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > dot) return "";
  if (path.compare(dot, std::string::npos, ".yaml") != 0) return "";
  return path.substr(0, dot) + ".yml";
}

}  // namespace mailgauge::config
