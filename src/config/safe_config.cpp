// The module store.
#include "config/config.h"

namespace mailgauge::config {

// Starts with an empty Config instead of a null pointer, so a Snapshot taken before any Replace
// can be dereferenced.
SafeConfig::SafeConfig() : current_(std::make_shared<const Config>()) {}

void SafeConfig::Replace(std::shared_ptr<const Config> fresh) {
  current_.store(std::move(fresh));
}

std::shared_ptr<const Config> SafeConfig::Snapshot() const { return current_.load(); }

}  // namespace mailgauge::config
