// The manual page: the program's options as a roff document for man(1).
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace mailgauge::cli::detail {

// A section 1 manual page for `program` (the name it was started by) in the
// man macro package, listing the visible options with their help texts.
std::string FormatManPage(std::string_view program);

}  // namespace mailgauge::cli::detail
