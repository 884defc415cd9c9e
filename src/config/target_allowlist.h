// The targets a module may probe: the entries of `smtp.allowed_targets`.
//
// An entry is "host:port". The host is an exact name ("smtp.example.com"),
// a name below a domain ("*.example.net": any name that ends in
// ".example.net", at any depth, but not "example.net" itself), an IP address
// ("192.0.2.7", "[2001:db8::7]") or an address range in CIDR form
// ("192.0.2.0/24", "[2001:db8::]/32"); IPv6 is always written in brackets.
// The port is a decimal number from 1 to 65535 or "*" for any port. Names
// are compared without regard to letter case and to one final dot.
//
// Names and addresses never stand in for each other: a name entry admits
// only a target written as that name, and an address or range entry admits
// only a target written as an IP address inside it. A target name is not
// admitted by the addresses it resolves to, because whoever controls the
// name's DNS could point it anywhere at any moment (and the probe resolves
// it again when it connects). An IPv4-mapped IPv6 target ("[::ffff:192.0.2.7]")
// is the IPv4 address it maps.
//
// Pure functions over values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace mailgauge::config {

struct TargetPattern {
  std::string text;       // the entry as written
  std::string name;       // lower case, no final dot; empty for an address entry
  bool wildcard = false;  // name is the domain of a "*." entry
  // An address entry: the range's first address (IPv4 in the first 4
  // bytes) and its prefix length; a single address is a full-length range.
  std::array<unsigned char, 16> network{};
  bool v4 = false;
  unsigned prefix = 0;
  std::optional<std::uint16_t> port;  // nothing: any port
};

// Parses one entry; the error says what is wrong with it ("missing port",
// "port out of range", ...).
Result<TargetPattern> ParseTargetPattern(std::string_view text);

// True when some entry admits `host` (as split from the target: brackets
// removed, an IPv6 zone allowed) on `port` (nothing when the target's port
// is not a number any entry could name; only "*" entries admit it).
bool TargetAllowed(const std::vector<TargetPattern>& allowed, std::string_view host,
                   std::optional<std::uint16_t> port);

}  // namespace mailgauge::config
