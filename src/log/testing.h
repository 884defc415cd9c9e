// Test hooks for the process-wide logger, for tests of any subsystem.
//
// CaptureLines redirects the logger's lines into memory for as long as it
// lives, so a test can check what was logged:
//
//   mailgauge::log::testing::CaptureLines capture;
//   RunTheThing();
//   EXPECT_TRUE(capture.Contains("Failed to unpack config"));
//
// Lines keep the form in force: the start-up key=value form (never coloured)
// before Init, the program's line format after it. The hooks change
// process-wide state, so a test that uses them should not run alongside other
// logging tests in the same process; they are safe to call from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace mailgauge::log {
namespace detail {
class Output;
struct CaptureBuffer;
}

namespace testing {

// Puts the logger back in its start-up state: standard error, start-up form,
// level info, caller reporting off.
void ResetToStartup();

// Sets the level directly (the program itself only sets it through Init).
void SetLevel(Level level);

class CaptureLines {
 public:
  CaptureLines();
  // Gives the logger back the output it had before; captures must end in the
  // reverse order of their start.
  ~CaptureLines();
  CaptureLines(const CaptureLines&) = delete;
  CaptureLines& operator=(const CaptureLines&) = delete;

  // One element per logged message, each without the line's final "\n".
  std::vector<std::string> Lines() const;
  // Everything written, byte for byte.
  std::string Text() const;
  bool Contains(std::string_view text) const;

 private:
  std::shared_ptr<detail::CaptureBuffer> buffer_;
  std::shared_ptr<detail::Output> previous_;
};

}  // namespace testing
}  // namespace mailgauge::log
