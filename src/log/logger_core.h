// Internals of the process-wide logger shared with its test hooks.
//
// An Output is the byte-stream writer the logger writes whole lines to; the
// logger calls it only under its lock, one line per call.
#pragma once

#include <memory>
#include <string_view>

#include "log/file_rotator.h"
#include "log/log.h"

namespace mailgauge::log::detail {

class Output {
 public:
  virtual ~Output() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
  // Whether the start-up form should use its coloured terminal layout.
  virtual bool IsTerminal() const { return false; }
};

// Replaces the logger's output under its lock and returns the previous one.
std::shared_ptr<Output> SwapOutput(std::shared_ptr<Output> output);

// Start-up state: standard error, start-up form, level info, no caller.
void ResetToStartup();

void SetLevel(Level level);

}  // namespace mailgauge::log::detail
