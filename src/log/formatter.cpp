#include "log/formatter.h"

#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "log/time_text.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace mailgauge::log {
namespace {

constexpr std::size_t kStartupMessageWidth = 44;

// Replaces the first occurrence of `placeholder` only: later text (the
// message, once placed) must never be touched by a later replacement.
void ReplaceFirst(std::string& line, std::string_view placeholder, std::string_view with) {
  const std::size_t at = line.find(placeholder);
  if (at != std::string::npos) line.replace(at, placeholder.size(), with);
}

std::string UpperWord(Level level) {
  std::string word(LevelWord(static_cast<int>(level)));
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

// Appends "key=value " for the kinds of value a line prints; other kinds
// (an error value) are left out, key and all.
void AppendField(std::string& out, const std::string& key, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += key + "=" + v + " ";
        } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
          out += key + "=" + detail::TimeValueText(v) + " ";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += key + (v ? "=true " : "=false ");
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += fmt::format("{}={} ", key, v);
        }
      },
      value);
}

std::size_t CodePointCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < s.size(); at += util::DecodeRune(s.substr(at)).size) ++count;
  return count;
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
         c == '+';
}

void AppendValue(std::string& out, std::string_view value) {
  bool bare = true;
  for (char c : value) bare = bare && IsBareChar(static_cast<unsigned char>(c));
  if (bare) {
    out += value;
    return;
  }
  out += util::Quote(value);
}

int ColorCode(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError: return 31;
    case Level::kWarning: return 33;
    case Level::kDebug:
    case Level::kTrace: return 37;
    default: return 36;
  }
}

}  // namespace

std::string Formatter::Format(const Entry& entry) const {
  std::string line(log_format.empty() ? kDefaultLogFormat : std::string_view(log_format));
  ReplaceFirst(line, "%time%",
               timestamp_format.empty() ? detail::Rfc3339Text(entry.time, /*with_fraction=*/true)
                                        : detail::StrftimeText(entry.time, timestamp_format));
  ReplaceFirst(line, "%message%", entry.message);
  ReplaceFirst(line, "%levelname%", UpperWord(entry.level));
  if (entry.caller) {
    ReplaceFirst(line, "%lineno%", std::to_string(entry.caller->line));
    ReplaceFirst(line, "%filename%", entry.caller->file);
  } else {
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  // All fields go in with one replacement, so a field value that happens to
  // contain "%extends%" can't capture the next field.
  std::string extends;
  for (const auto& [key, value] : entry.fields) AppendField(extends, key, value);
  ReplaceFirst(line, "%extends%", extends);
  // Messages and fields carry text from outside (a configuration file, a
  // request path): whatever a terminal would act on is escaped.
  return util::EscapeForLog(line, util::LogText::kMessage);
}

std::string FormatStartupLine(const Entry& entry, bool colored, std::int64_t seconds_since_start) {
  std::string out;
  if (colored) {
    std::string_view message = entry.message;
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    const std::string escaped = util::EscapeForLog(message, util::LogText::kMessage);
    message = escaped;
    const std::string word = UpperWord(entry.level).substr(0, 4);
    fmt::format_to(std::back_inserter(out), "\x1b[{}m{}\x1b[0m[{:04}] ", ColorCode(entry.level), word,
                   seconds_since_start);
    out += message;
    const std::size_t width = CodePointCount(message);
    if (width < kStartupMessageWidth) out.append(kStartupMessageWidth - width, ' ');
    out += " \n";
    return out;
  }
  out += "time=";
  AppendValue(out, detail::Rfc3339Text(entry.time, /*with_fraction=*/false));
  out += " level=";
  AppendValue(out, LevelWord(static_cast<int>(entry.level)));
  if (!entry.message.empty()) {
    out += " msg=";
    AppendValue(out, entry.message);
  }
  out += '\n';
  return out;
}

}  // namespace mailgauge::log
