#include "probe/line_logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "util/quote.h"

namespace mailgauge::probe {
namespace {

std::atomic<int> g_output_fd{STDERR_FILENO};

}  // namespace

std::string FormatLine(std::string_view message, std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  // The message carries a server's reply text: a terminal must not act on
  // its escape sequences, nor a bare CR overwrite the time stamp.
  line.append(util::EscapeForLog(message, util::LogText::kMessage));
  line += '\n';
  return line;
}

void LogLine(std::string_view message) {
  const std::string line = FormatLine(message, std::chrono::system_clock::now());
  const int fd = g_output_fd.load(std::memory_order_relaxed);
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

void SetLineOutputForTesting(int fd) { g_output_fd.store(fd, std::memory_order_relaxed); }

}  // namespace mailgauge::probe
