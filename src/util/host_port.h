// Splitting "host:port", the one rule for every address the program reads:
// probe targets and listen addresses alike. A pure function; any thread.
#pragma once

#include <string_view>

#include "util/status.h"

namespace mailgauge::util {

// The two halves of an address, viewing the text that was split.
struct HostPortView {
  std::string_view host;  // brackets of an IPv6 host removed
  std::string_view port;  // as written; may be empty or a service name
};

// Splits like the standard splitter: the port follows the last colon; an
// IPv6 host must be in brackets ("[::1]:25"); any other colon, bracket or a
// missing port is an error. The error (kInvalidArgument) reads as the reason
// alone: "missing port in address", "too many colons in address", "missing
// ']' in address", "unexpected '[' in address" or "unexpected ']' in
// address"; each caller names the address in front of it in its own way.
Result<HostPortView> SplitHostPort(std::string_view address);

}  // namespace mailgauge::util
