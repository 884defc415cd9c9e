#include "log/log.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "log/errno_text.h"
#include "log/file_rotator.h"
#include "log/formatter.h"
#include "log/logger_core.h"
#include "util/frozen_texts.h"

namespace mailgauge::log {
namespace {

constexpr int kStartupLevel = static_cast<int>(Level::kInfo);

// The coloured start-up form counts seconds from here; taken during static
// initialisation so it is as close to the process start as we can get.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

std::atomic<int> g_level{kStartupLevel};

// Writes all of `bytes` to standard error with no lock and no allocation
// beyond the caller's, for the logger's own failure notices.
WriteResult WriteStandardError(std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, Status::Error(detail::ErrnoText("write", "/dev/stderr", errno))};
    }
    written += static_cast<std::size_t>(n);
  }
  return {written, Status::Ok()};
}

class StandardErrorOutput final : public detail::Output {
 public:
  WriteResult Write(std::string_view bytes) override { return WriteStandardError(bytes); }
  // Asked per line: standard error may be redirected while the process runs,
  // and start-up lines are few.
  bool IsTerminal() const override {
    termios attributes{};
    return ::tcgetattr(STDERR_FILENO, &attributes) == 0;
  }
};

class RotatorOutput final : public detail::Output {
 public:
  explicit RotatorOutput(std::shared_ptr<FileRotator> rotator) : rotator_(std::move(rotator)) {}
  WriteResult Write(std::string_view bytes) override { return rotator_->Write(bytes); }

 private:
  std::shared_ptr<FileRotator> rotator_;
};

// The logger's one sink. Its mutex is the logger's lock: a line is formatted
// and written under it, and the output, the line form and the caller flag are
// changed under it.
class LoggerSink final {
 public:
  LoggerSink() : output_(std::make_shared<StandardErrorOutput>()) {}

  void Log(Entry& entry) {
    std::lock_guard lock(mutex_);
    Emit(entry);
  }

  std::shared_ptr<detail::Output> SwapOutput(std::shared_ptr<detail::Output> output) {
    std::lock_guard lock(mutex_);
    output_.swap(output);
    return output;
  }

  void SetProgramFormat(std::optional<Formatter> format) {
    std::lock_guard lock(mutex_);
    format_ = std::move(format);
  }

  void SetCallerReporting(bool on) {
    std::lock_guard lock(mutex_);
    caller_ = on;
  }

 private:
  // Called with mutex_ held.
  void Emit(Entry& entry) {
    if (!caller_) entry.caller.reset();
    std::string line;
    if (format_) {
      line = format_->Format(entry);
    } else {
      const auto since_start = std::chrono::steady_clock::now() - kProcessStart;
      line = FormatStartupLine(entry, output_->IsTerminal(),
                               std::chrono::duration_cast<std::chrono::seconds>(since_start).count());
    }
    const WriteResult result = output_->Write(line);
    if (!result.status.ok()) {
      // The line is lost; say why where an operator will see it, and go on.
      WriteStandardError(std::string(texts::kLogWriteFailed) + result.status.message() + "\n");
    }
  }

  std::mutex mutex_;
  std::shared_ptr<detail::Output> output_;
  std::optional<Formatter> format_;  // empty: the start-up form
  bool caller_ = false;
};

// Never destroyed, so threads still logging during process exit find it.
LoggerSink& Sink() {
  static LoggerSink* const sink = new LoggerSink;
  return *sink;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view LevelWord(int level) {
  static constexpr std::string_view kWords[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  return level >= 0 && level <= 6 ? kWords[level] : "unknown";
}

void Init(std::shared_ptr<FileRotator> rotator, std::string_view level) {
  LoggerSink& sink = Sink();
  sink.SetCallerReporting(true);
  sink.SetProgramFormat(Formatter{});
  if (rotator) sink.SwapOutput(std::make_shared<RotatorOutput>(std::move(rotator)));

  const std::string name = Lower(level);
  if (name == "info") {
    g_level.store(static_cast<int>(Level::kInfo));
  } else if (name == "warn") {
    g_level.store(static_cast<int>(Level::kWarning));
  } else if (name == "debug") {
    g_level.store(static_cast<int>(Level::kDebug));
  } else {
    g_level.store(static_cast<int>(Level::kWarning));
    Warning(texts::kUnknownLogLevel, name);
    Warning(texts::kSupportedLogLevels);
  }
}

namespace detail {

bool Enabled(Level level) { return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed); }

void Write(Level level, const std::source_location& where, std::string message, Fields fields) {
  Entry entry;
  entry.time = std::chrono::system_clock::now();
  entry.level = level;
  entry.message = std::move(message);
  entry.fields = std::move(fields);
  entry.caller = Caller{where.file_name(), where.line()};
  Sink().Log(entry);
}

std::shared_ptr<Output> SwapOutput(std::shared_ptr<Output> output) {
  return Sink().SwapOutput(std::move(output));
}

void ResetToStartup() {
  LoggerSink& sink = Sink();
  sink.SwapOutput(std::make_shared<StandardErrorOutput>());
  sink.SetProgramFormat(std::nullopt);
  sink.SetCallerReporting(false);
  g_level.store(kStartupLevel);
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }

}  // namespace detail
}  // namespace mailgauge::log
