/*
 * Converts between raw address bytes, IP literals and Boost.Asio addresses, and hashes bytes. The
 * size field tells the forms apart: ParseIpLiteral stores IPv4 as 16 mapped bytes, FromV4 as 4,
 * and IsIPv4 and ToAddress accept both.
 */
#include "probe/target.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace mailgauge::probe {

ResolvedAddress ResolvedAddress::FromV4(const boost::asio::ip::address_v4& address) {
  ResolvedAddress out;
  const auto b = address.to_bytes();
  std::copy(b.begin(), b.end(), out.bytes.begin());
  out.size = 4;
  return out;
}

ResolvedAddress ResolvedAddress::FromV6(const boost::asio::ip::address_v6& address) {
  ResolvedAddress out;
  out.bytes = address.to_bytes();
  out.size = 16;
  return out;
}

// The mapped form is ten zero bytes, then ff ff; a size other than 4 or 16, such as the default 0,
// is not IPv4.
bool ResolvedAddress::IsIPv4() const {
  if (size == 4) return true;
  if (size != 16) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

boost::asio::ip::address ResolvedAddress::ToAddress() const {
  using boost::asio::ip::address_v4;
  using boost::asio::ip::address_v6;
  if (IsIPv4()) {
    const std::uint8_t* v4 = bytes.data() + (size == 16 ? 12 : 0);
    return address_v4(address_v4::bytes_type{v4[0], v4[1], v4[2], v4[3]});
  }
  return address_v6(bytes, scope_id);
}

std::optional<ResolvedAddress> ParseIpLiteral(const std::string& host) {
  // inet_pton reads a C string: "127.0.0.1\0.example" would pass as its
  // first part. A host holding a NUL byte is no literal (and has no address).
  if (host.find('\0') != std::string::npos) return std::nullopt;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    boost::asio::ip::address_v4 address(ntohl(v4.s_addr));
    return ResolvedAddress::FromV6(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address));
  }
  const std::size_t percent = host.find('%');
  // Without a '%', percent is npos and substr returns the whole host.
  const std::string bare = host.substr(0, percent);
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6.s6_addr, 16);
    ResolvedAddress out = ResolvedAddress::FromV6(boost::asio::ip::address_v6(bytes));
    if (percent != std::string::npos) {
      const std::string zone = host.substr(percent + 1);
      char* end = nullptr;
      const unsigned long number = std::strtoul(zone.c_str(), &end, 10);
      // A zone that strtoul consumes whole, such as "7", is the index itself; "eth0" stops it at
      // the 'e' and is looked up as an interface name, which gives 0 when none matches.
      out.scope_id = !zone.empty() && *end == '\0' ? static_cast<std::uint32_t>(number)
                                                    : if_nametoindex(zone.c_str());
    }
    return out;
  }
  return std::nullopt;
}

// The product wraps modulo 2^32, and size 0 returns the starting value. The 4-byte and 16-byte
// forms of one IPv4 address are different inputs here.
std::uint32_t Fnv1a32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace mailgauge::probe
