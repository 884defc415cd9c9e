// Operating-system error texts for log failure notices.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace mailgauge::log::detail {

// "<op> <path>: <strerror text>", e.g. "open /var/log/x.log: Permission denied".
// Uses strerror_r, so it is safe from any thread.
inline std::string ErrnoText(std::string_view op, std::string_view path, int error_number) {
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  std::string out(op);
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += text;
  return out;
}

}  // namespace mailgauge::log::detail
