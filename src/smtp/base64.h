// Standard Base64 (RFC 4648, section 4): the alphabet with "+" and "/", and
// "=" padding to a multiple of four characters. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::smtp {

std::string Base64Encode(std::string_view bytes);

// Decodes padded standard Base64. Carriage returns and line feeds are
// skipped; any other character outside the alphabet, a missing or misplaced
// "=", or a length that is not a multiple of four is an error naming the
// offending input byte.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace mailgauge::smtp
