/*
 * Lays out the help in two columns. FormatHelp first builds the left column of each visible flag
 * and measures it, then wraps the help texts to the width that remains and joins both. The
 * measuring must be finished before the first row is written, because the indent depends on it.
 */
#include "cli/help.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/flag_table.h"

namespace mailgauge::cli::detail {
namespace {

// First columns at least this wide get their help text on the next line.
constexpr std::size_t kLongColumn = 30;

// Shows the default, quoted for text, or else the name in capitals: --scrape_uri=SCRAPE_URI,
// --rate_limit_interval=1s.
std::string Placeholder(const Flag& flag) {
  if (flag.default_value.empty()) {
    std::string upper(flag.name);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
  }
  if (flag.kind == FlagKind::kText) return "\"" + std::string(flag.default_value) + "\"";
  return std::string(flag.default_value);
}

std::string FirstColumnOf(const Flag& flag) {
  // Four blanks take the place of "-s, " so that the long names line up.
  std::string column = flag.short_letter != '\0'
                           ? std::string("-") + flag.short_letter + ", "
                           : std::string(4, ' ');
  column += "--";
  column += flag.name;
  if (TakesValue(flag)) column += "=" + Placeholder(flag);
  return column;
}

// Greedy wrap at blanks; a line never exceeds `width` unless one word does.
std::vector<std::string> Wrap(std::string_view text, long width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    start = end + 1;
    // Repeated blanks give empty words, which are dropped.
    if (word.empty()) continue;
    // Compared as signed numbers: a negative width must put each word on its own line, not turn
    // into a huge unsigned limit.
    if (!line.empty() && static_cast<long>(line.size() + 1 + word.size()) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Empty text still gives one empty line, so that its row in FormatHelp ends with a line feed.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

long ScreenWidth(int hint) {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    const char* begin = columns;
    const char* end = columns + std::strlen(columns);
    // from_chars does not accept a plus sign, so it is skipped here.
    if (begin != end && *begin == '+') ++begin;
    long value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // Trailing text as in "80x" or an overflow falls through to the hint; zero and negative values
    // are returned as they are.
    if (ec == std::errc() && ptr == end && begin != end) return value;
  }
  if (hint > 0) return hint;
  return 80;
}

std::string FormatHelp(std::string_view program, long width) {
  std::vector<std::pair<std::string, std::string_view>> rows;
  std::size_t pad = 0;
  for (const Flag& flag : Flags()) {
    if (flag.hidden) continue;
    rows.emplace_back(FirstColumnOf(flag), flag.help);
    // The widest short column is --rate_limit_interval=1s at 28; --config.file, at 53, would push
    // the help texts far right.
    if (rows.back().first.size() < kLongColumn && rows.back().first.size() > pad) {
      pad = rows.back().first.size();
    }
  }

  // Help texts start after two blanks, the padded first column and two
  // blanks: column 32 for this table.
  const std::string indent(pad + 4, ' ');
  const long help_width = width - static_cast<long>(indent.size());
  std::string out = "usage: " + std::string(program) + " [<flags>]\n\nFlags:\n";
  for (const auto& [column, help] : rows) {
    out += "  " + column;
    const std::vector<std::string> lines = Wrap(help, help_width);
    bool first = true;
    if (column.size() >= kLongColumn) {
      out += "  \n";
      first = false;
    } else {
      // pad is at least column.size() here, so this cannot wrap around: "    --help" is 10 long
      // and gets 20 blanks.
      out += std::string(pad - column.size() + 2, ' ');
    }
    for (const std::string& line : lines) {
      if (!first) out += indent;
      out += line + "\n";
      first = false;
    }
  }
  out += "\n";
  return out;
}

}  // namespace mailgauge::cli::detail
