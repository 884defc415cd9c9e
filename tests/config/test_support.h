// Test helpers: a fresh temporary directory and a capture of the log lines.
#pragma once

#include <filesystem>
#include <string>

#include "fixtures/temp_dir.h"
#include "log/testing.h"

namespace mailgauge::config::testing {

using TempDir = ::mailgauge::testing::TempDir;

// Makes `name` a directory inside `dir`: it exists, opens, and fails to read
// as a file, even for root.
inline std::string Unreadable(const TempDir& dir, const std::string& name) {
  std::filesystem::create_directories(dir.File(name));
  return dir.File(name);
}

// Collects the logger's lines while it lives; Text() gives them all.
using LogCapture = ::mailgauge::log::testing::CaptureLines;

}  // namespace mailgauge::config::testing
