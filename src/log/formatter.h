// The two line forms of the process-wide logger.
//
// An Entry is one message as the logger hands it to a form. `Formatter` is the
// program's line format for the log file; FormatStartupLine is the form used on
// standard error before the logger is set up (coloured on a terminal,
// key=value otherwise). Both are pure functions of their inputs apart from
// reading the local time zone, and never fail; they are safe to call from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.h"

namespace mailgauge::log {

// Where a message was issued: the source path as the build gave it to the
// compiler, and the line.
struct Caller {
  std::string_view file;  // points at static storage (source_location::file_name)
  std::uint_least32_t line = 0;
};

// One log message.
struct Entry {
  std::chrono::system_clock::time_point time;  // wall clock when issued
  Level level = Level::kInfo;                  // any number; unknown ones print as "unknown"
  std::string message;
  Fields fields;                               // printed in this order
  std::optional<Caller> caller;                // set only while caller reporting is on
};

// The program's line format.
struct Formatter {
  // Empty selects the default time layout: local time as
  // 2006-01-02T15:04:05.999999999+08:00 (fraction only when non-zero, "Z" for
  // a zero offset). Otherwise a strftime(3) pattern for the local time.
  std::string timestamp_format;
  // Empty selects kDefaultLogFormat. The placeholders %time%, %message%,
  // %levelname%, %lineno%, %filename% and %extends% are each replaced once, in
  // that order, so a template that keeps every placeholder ahead of %message%
  // never alters the message text.
  std::string log_format;

  static constexpr std::string_view kDefaultLogFormat =
      "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

  // The bytes of one line for `entry`. Without a caller the whole
  // "[%filename%:%lineno%]" is dropped. Fields with a text, time, boolean or
  // integer value print as "key=value " in the entry's order; error values are
  // left out.
  std::string Format(const Entry& entry) const;
};

// The start-up form of one line. `colored` selects the terminal layout
// ("\x1b[36mINFO\x1b[0m[0042] message...", padded to 44 code points);
// otherwise `time="..." level=info msg=...` with values quoted when needed.
// `seconds_since_start` is only used by the coloured layout.
std::string FormatStartupLine(const Entry& entry, bool colored, std::int64_t seconds_since_start);

}  // namespace mailgauge::log
