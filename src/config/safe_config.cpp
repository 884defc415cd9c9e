// The module store.
#include <mutex>

#include "config/config.h"

namespace mailgauge::config {

SafeConfig::SafeConfig() : current_(std::make_shared<const Config>()) {}

void SafeConfig::Replace(std::shared_ptr<const Config> fresh) {
  {
    std::unique_lock lock(mutex_);
    current_.swap(fresh);
  }
  // The old record (now in `fresh`) is released outside the lock.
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

}  // namespace mailgauge::config
