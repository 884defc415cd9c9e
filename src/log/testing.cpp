/*
 * Swaps an in-memory output into the process-wide logger and reads back what was written.
 * CaptureLines and the CaptureOutput it installs share one mutex-guarded buffer: writes append to
 * it, and Lines and Text copy out under the same lock. The destructor hands the saved output back.
 */
#include "log/testing.h"

#include "log/logger_core.h"

namespace mailgauge::log {

// What one capture has received, one element per write.
struct detail::CaptureBuffer {
  std::mutex mutex;
  std::vector<std::string> writes;
};

namespace testing {
namespace {

class CaptureOutput final : public detail::Output {
 public:
  explicit CaptureOutput(std::shared_ptr<detail::CaptureBuffer> buffer) : buffer_(std::move(buffer)) {}
  WriteResult Write(std::string_view bytes) override;

 private:
  std::shared_ptr<detail::CaptureBuffer> buffer_;
};

}  // namespace

WriteResult CaptureOutput::Write(std::string_view bytes) {
  std::lock_guard lock(buffer_->mutex);
  buffer_->writes.emplace_back(bytes);
  return {bytes.size(), Status::Ok()};
}

void ResetToStartup() { detail::ResetToStartup(); }

void SetLevel(Level level) { detail::SetLevel(level); }

// buffer_ is declared before previous_, so it already exists when the output that shares it is
// made and swapped in.
CaptureLines::CaptureLines()
    : buffer_(std::make_shared<detail::CaptureBuffer>()),
      previous_(detail::SwapOutput(std::make_shared<CaptureOutput>(buffer_))) {}

CaptureLines::~CaptureLines() { detail::SwapOutput(std::move(previous_)); }

std::vector<std::string> CaptureLines::Lines() const {
  std::lock_guard lock(buffer_->mutex);
  std::vector<std::string> lines = buffer_->writes;
  for (std::string& line : lines) {
    // Takes off one newline at most: "a\n\n" becomes "a\n", and an empty write stays empty.
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  return lines;
}

std::string CaptureLines::Text() const {
  std::lock_guard lock(buffer_->mutex);
  std::string text;
  for (const std::string& write : buffer_->writes) text += write;
  return text;
}

bool CaptureLines::Contains(std::string_view text) const { return Text().find(text) != std::string::npos; }

}  // namespace testing
}  // namespace mailgauge::log
