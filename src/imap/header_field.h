// Reading one header field out of a header block, such as the value of a
// FETCH BODY[HEADER.FIELDS (...)] item. Pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mailgauge::imap {

// The value of the first field named `name` (any case) in `header`, unfolded
// (RFC 5322 section 2.2.3: a line break before a space or tab is removed)
// and without the white space around it; nullopt when no such field comes
// before the first empty line. Lines may end in CR LF or a bare LF.
std::optional<std::string> HeaderValue(std::string_view header, std::string_view name);

}  // namespace mailgauge::imap
