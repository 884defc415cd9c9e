// Writing request-supplied text safely: quoted for an answer body, escaped
// for a log line. Pure functions; safe from any thread.
#pragma once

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

// `text` for one log line: a line feed becomes "\n", every other control
// character "\x" and two hex digits (C1 controls "\u00" and two), so a line
// can never be split or forged; everything else stays as it is.
std::string EscapeForLog(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(char32_t rune);

}  // namespace mailgauge::util
