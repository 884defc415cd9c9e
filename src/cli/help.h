// The help text: usage line and the table of visible options, laid out in two
// columns and wrapped to the screen width.
//
// Thread safety: FormatHelp is a pure function; ScreenWidth reads the
// environment.
#pragma once

#include <string>
#include <string_view>

namespace mailgauge::cli::detail {

// The screen width for the help: COLUMNS when it holds an integer, else
// `hint` when positive (the terminal width of standard error), else 80.
long ScreenWidth(int hint);

// The whole help for `program`, ending with an empty line. Help texts are
// wrapped at blanks to `width` less 32 columns; a word longer than that stays
// whole on its own line, so any width (even zero or less) works.
std::string FormatHelp(std::string_view program, long width);

}  // namespace mailgauge::cli::detail
