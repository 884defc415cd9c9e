// Double-quoted, escaped form of a text for error messages, so that a file
// name with blanks, control characters or broken UTF-8 is shown unambiguously
// on one line.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace mailgauge::cli::detail {

// Returns `text` between double quotes. Printable UTF-8 is kept as it is;
// '"' and '\' are escaped with a backslash; \a \b \f \n \r \t \v use their
// short escapes; other control and format characters become \xNN, \uNNNN or
// \UNNNNNNNN; each byte that is not part of valid UTF-8 becomes \xNN.
std::string Quote(std::string_view text);

}  // namespace mailgauge::cli::detail
