// Minimal stand-in until the full logger lands: start-up form on standard error.
#include "log/log.h"

#include <cstdio>

namespace mailgauge::log {

std::string_view LevelWord(int level) {
  static constexpr std::string_view kWords[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return level >= 0 && level <= 6 ? kWords[level] : "unknown";
}

namespace detail {
bool Enabled(Level level) { return static_cast<int>(level) <= static_cast<int>(Level::kInfo); }
void Write(Level level, const std::source_location&, std::string message, Fields) {
  std::fprintf(stderr, "level=%s msg=\"%s\"\n", LevelWord(static_cast<int>(level)).data(), message.c_str());
}
}  // namespace detail

}  // namespace mailgauge::log
