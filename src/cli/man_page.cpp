/*
 * Writes the manual page as roff source, from fixed section texts and the visible rows of the flag
 * table. Names, defaults and help texts pass through Escape before the markup is put around them;
 * escaping afterwards would print the font changes as text. The fixed texts carry their own
 * escapes.
 */
#include "cli/man_page.h"

#include "cli/flag_table.h"

namespace mailgauge::cli::detail {
namespace {

// Text as roff shows it literally: backslashes and hyphens escaped, and a
// leading "." or "'" kept from being read as a request.
std::string Escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else if (c == '\n') out += ' ';
    else out += c;
  }
  // Done after the loop so that this backslash is not escaped itself. Checking the start is
  // enough, since line feeds have become blanks and no later character can begin a line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// An argument of a macro line, in double quotes.
std::string MacroArgument(std::string_view text) {
  std::string out = "\"";
  // Quotes are replaced after Escape, which would otherwise break the backslash of the
  // replacement. A bare quote would end the argument early.
  for (const char c : Escape(text)) {
    if (c == '"') out += "\\(dq";
    else out += c;
  }
  return out + "\"";
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Gives "\fB\-s\fR, \fB\-\-scrape_uri\fR=\fISCRAPE_URI\fR" for the scrape URI. The placeholder
// follows the same rules as Placeholder in help.cpp, so change both together.
std::string OptionTag(const Flag& flag) {
  std::string tag;
  if (flag.short_letter != '\0') {
    tag += "\\fB\\-" + std::string(1, flag.short_letter) + "\\fR, ";
  }
  tag += "\\fB\\-\\-" + Escape(flag.name) + "\\fR";
  if (TakesValue(flag)) {
    std::string placeholder;
    if (flag.default_value.empty()) placeholder = Upper(flag.name);
    else if (flag.kind == FlagKind::kText) placeholder = "\"" + std::string(flag.default_value) + "\"";
    else placeholder = std::string(flag.default_value);
    tag += "=\\fI" + Escape(placeholder) + "\\fR";
  }
  return tag;
}

}  // namespace

std::string FormatManPage(std::string_view program) {
  std::string out;
  // The empty third argument is the date; it must stay, or the later arguments would move up one
  // place.
  out += ".TH " + MacroArgument(Upper(program)) + " 1 \"\" " + MacroArgument(program) +
         " \"User Commands\"\n";
  out += ".SH NAME\n";
  out += Escape(program) + " \\- export SMTP probe results as Prometheus metrics\n";
  out += ".SH SYNOPSIS\n";
  out += ".B " + MacroArgument(program) + "\n";
  out += "[\\fIflags\\fR]\n";
  out += ".SH DESCRIPTION\n";
  out += Escape(program) +
         " answers HTTP requests for /probe by sending one test message to the SMTP server "
         "named in the request and reporting the outcome as Prometheus metrics. It also serves "
         "its own metrics, a health check and a view of its configuration.\n";
  out += ".SH OPTIONS\n";
  for (const Flag& flag : Flags()) {
    if (flag.hidden) continue;
    // .TP takes the next line as the tag and what follows as its indented text, so the tag must
    // stay on one line.
    out += ".TP\n" + OptionTag(flag) + "\n" + Escape(flag.help) + "\n";
  }
  out += ".SH EXIT STATUS\n";
  out += ".TP\n0\nAfter an orderly stop on SIGINT or SIGTERM, and after help output.\n";
  out += ".TP\n1\nAfter a command\\-line error or a failure to set up or to serve.\n";
  return out;
}

}  // namespace mailgauge::cli::detail
