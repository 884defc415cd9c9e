/*
 * Finds the last colon, takes the host before it with or without brackets, then rejects stray
 * brackets in the whole address, port included. An empty host or port passes, as in ":25".
 */
#include "util/host_port.h"

namespace mailgauge::util {
namespace {

Status Invalid(const char* why) { return Status::Error(Status::Kind::kInvalidArgument, why); }

}  // namespace

Result<HostPortView> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Invalid("missing port in address");

  std::string_view host;
  std::size_t no_open_from = 0;   // no '[' may follow here
  std::size_t no_close_from = 0;  // no ']' may follow here
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return Invalid("missing ']' in address");
    // Must come before the read of address[end + 1] below, which would otherwise run past the end
    // for "[::1]".
    if (end + 1 == address.size()) return Invalid("missing port in address");
    if (end + 1 != colon) {
      // Either ']' isn't followed by a colon, or that colon isn't the last.
      return Invalid(address[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    // For "[::1]:25", `end` is 4 and `colon` 5, so the host is "::1"; the bracket searches then
    // start at 1 and 5, just past the accepted pair.
    host = address.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return Invalid("too many colons in address");
  }
  if (address.find('[', no_open_from) != std::string_view::npos) return Invalid("unexpected '[' in address");
  if (address.find(']', no_close_from) != std::string_view::npos) return Invalid("unexpected ']' in address");
  return HostPortView{host, address.substr(colon + 1)};
}

}  // namespace mailgauge::util
