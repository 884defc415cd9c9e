/*
 * Maps a configured IP protocol to an address family, tests resolved addresses against a family,
 * and builds the kNotFound status for a host without one.
 */
#include "probe/ip_family.h"

#include <string>

#include "util/quote.h"

namespace mailgauge::probe {

AddressFamily FamilyOf(config::IpProtocol protocol) {
  switch (protocol) {
    case config::IpProtocol::kIp4:
      return AddressFamily::kIPv4;
    case config::IpProtocol::kIp6:
      return AddressFamily::kIPv6;
    case config::IpProtocol::kAny:
      break;
  }
  return AddressFamily::kAny;
}

// kAny has no opposite and gives kIPv4, as kIPv6 does.
AddressFamily OtherFamily(AddressFamily family) {
  return family == AddressFamily::kIPv4 ? AddressFamily::kIPv6 : AddressFamily::kIPv4;
}

// For kIPv6 the right-hand comparison is false, so an address matches when IsIPv4() is false too.
bool OfFamily(const ResolvedAddress& address, AddressFamily family) {
  return family == AddressFamily::kAny || address.IsIPv4() == (family == AddressFamily::kIPv4);
}

// Expects a definite family: kAny would be worded as IPv6.
Status NoAddressOf(std::string_view host, AddressFamily family) {
  return Status::Error(Status::Kind::kNotFound, "lookup " + util::EscapeForLog(host) + ": no " +
                                                    (family == AddressFamily::kIPv4 ? "IPv4" : "IPv6") + " address");
}

}  // namespace mailgauge::probe
