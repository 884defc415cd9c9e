// Writing request-supplied text safely: quoted for an answer body, escaped
// for a log line or for HTML. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mailgauge::util {

// `text` between double quotes, the way "%q" writes it: a double quote and a
// backslash get a backslash in front; \a \b \f \n \r \t \v for those
// controls; other controls and bytes that are not valid UTF-8 as \x and two
// hex digits; other characters that are not printable as \u and four or \U
// and eight hex digits; every printable character (letters of any script
// included) as it is.
std::string Quote(std::string_view text);

// What EscapeForLog is given.
enum class LogText {
  // One value from outside (a request, a target, a server's name) placed
  // into a line: it can neither split nor forge the line, and reads back
  // exactly, since a backslash is escaped too ("a\\nb" typed is not "a\nb").
  kValue,
  // A whole line's message, whose values may have been escaped already:
  // line feeds (those joining the lines of a multi-line reply) and
  // backslashes stay; nothing that a terminal acts on gets through.
  kMessage,
};

// `text` for a log line or a probe failure line. A backslash becomes "\\"
// and a line feed "\n" (kValue only); every other control character becomes
// "\x" and two hex digits (C1 controls "\u00" and two), and so does each
// byte that is not part of valid UTF-8. Valid UTF-8 text stays as it is.
std::string EscapeForLog(std::string_view text, LogText kind = LogText::kValue);

// `text` for HTML text or a quoted attribute value: "&", "<", ">", '"' and
// "'" become character references; everything else stays as it is.
std::string EscapeHtml(std::string_view text);

// Appends a backslash, `letter` and `value` in lower-case hex digits: two
// for 'x' ("\x1b"), four for 'u' ("\u00a0"), eight for 'U' ("\U0001f600").
void AppendHexEscape(std::string& out, char letter, std::uint32_t value);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t rune);

}  // namespace mailgauge::util
