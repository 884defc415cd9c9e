// The process-wide levelled logger.
//
// Every message of the program except the SMTP probe's failure lines goes
// through here. Until Init() runs, lines go to standard error in the start-up
// form (coloured and padded on a terminal, key=value otherwise) at level info;
// after Init() they go only to the rotating log file in the program's line
// format, with the caller's source path and line, at the configured level.
//
// Thread safety: every function here may be called from any thread at any
// time. Formatting and writing one line happen under one lock, so lines never
// interleave and the FileRotator behind the logger sees one Write at a time.
// The level is read atomically first, so a message above the level costs
// nothing but that load.
//
// Tests of any subsystem can capture the lines with log/testing.h
// (target mailgauge_log_testing).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace mailgauge::log {

enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic" ... "trace"; "unknown" for any other number.
std::string_view LevelWord(int level);

// A field value of a log entry. Text, a point in time, a boolean and an
// integer are printed; an ErrorValue (any other kind) is left out of the line.
struct ErrorValue {
  std::string text;
};
using FieldValue =
    std::variant<std::string, std::chrono::system_clock::time_point, bool, std::int64_t, ErrorValue>;
using Fields = std::vector<std::pair<std::string, FieldValue>>;

// A {fmt} format string, checked against the argument types when the program
// is compiled, that also records where the logging call stands. A format that
// does not fit its arguments is a compile error, never a lost log line.
template <class... Args>
struct Format {
  template <class S>
  consteval Format(const S& text, std::source_location where = std::source_location::current())  // NOLINT
      : text(text), where(where) {}
  fmt::format_string<Args...> text;
  std::source_location where;
};

class FileRotator;

// Points the logger at `rotator` for good: caller reporting on, the program's
// line format (Formatter with the default layouts), output to the rotator,
// then the level from `level` compared lower-cased: "info", "warn" or
// "debug"; any other text selects warning and logs two warnings, "unknown log
// level: <text>, use default level: warn" and "support level is
// [debug,info,warn]", which land in the rotator's file. Until the level is set
// the start-up level (info) is in force. A null rotator leaves the output as
// it is. Meant to run once during set-up; never fails.
void Init(std::shared_ptr<FileRotator> rotator, std::string_view level);

namespace detail {
bool Enabled(Level level);
void Write(Level level, const std::source_location& where, std::string message, Fields fields = {});
}  // namespace detail

// Logs `format` expanded with `args` ({fmt} syntax) at the given level.
template <class... Args>
void Log(Level level, Format<std::type_identity_t<Args>...> format, const Args&... args) {
  if (!detail::Enabled(level)) return;
  detail::Write(level, format.where, fmt::vformat(format.text, fmt::make_format_args(args...)));
}
template <class... Args>
void Error(Format<std::type_identity_t<Args>...> format, const Args&... args) {
  Log<Args...>(Level::kError, format, args...);
}
template <class... Args>
void Warning(Format<std::type_identity_t<Args>...> format, const Args&... args) {
  Log<Args...>(Level::kWarning, format, args...);
}
template <class... Args>
void Info(Format<std::type_identity_t<Args>...> format, const Args&... args) {
  Log<Args...>(Level::kInfo, format, args...);
}
template <class... Args>
void Debug(Format<std::type_identity_t<Args>...> format, const Args&... args) {
  Log<Args...>(Level::kDebug, format, args...);
}

// Logs a message with a table of fields (the health endpoint's failure line).
template <class... Args>
void ErrorWithFields(Fields fields, Format<std::type_identity_t<Args>...> format, const Args&... args) {
  if (!detail::Enabled(Level::kError)) return;
  detail::Write(Level::kError, format.where, fmt::vformat(format.text, fmt::make_format_args(args...)),
                std::move(fields));
}

}  // namespace mailgauge::log
