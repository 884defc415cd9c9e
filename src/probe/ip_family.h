// The address family a probe asks for first, the one it falls back to, and
// what it says when a host has no address of the family it may use. Shared
// by the SMTP and IMAP probes so that both read ip_protocol alike. Pure
// functions; any thread.
#pragma once

#include <string_view>

#include "config/config.h"
#include "probe/resolver.h"
#include "probe/target.h"
#include "util/status.h"

namespace mailgauge::probe {

// The family a module's ip_protocol prefers; kAny takes what the lookup gives.
AddressFamily FamilyOf(config::IpProtocol protocol);

// The family to fall back to from kIPv4 or kIPv6.
AddressFamily OtherFamily(AddressFamily family);

// Whether `address` is of `family`; every address is of kAny.
bool OfFamily(const ResolvedAddress& address, AddressFamily family);

// "lookup <host>: no IPv4 address" (IPv6 for kIPv6), the host escaped.
Status NoAddressOf(std::string_view host, AddressFamily family);

}  // namespace mailgauge::probe
