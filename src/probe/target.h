// The addresses a probe target resolves to: the address form a lookup
// delivers, and the address hash reported in the probe's gauges. Pure
// functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace mailgauge::probe {

// One resolved address in the form the resolver delivered it: 4 bytes for an
// IPv4 answer, 16 for IPv6 or for an IPv4 literal (its ::ffff:a.b.c.d form).
struct ResolvedAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;
  std::uint32_t scope_id = 0;  // zone of a link-local IPv6 literal; not hashed

  static ResolvedAddress FromV4(const boost::asio::ip::address_v4& address);
  static ResolvedAddress FromV6(const boost::asio::ip::address_v6& address);

  // 4 bytes, or 16 bytes in the IPv4-mapped form ::ffff:a.b.c.d.
  bool IsIPv4() const;
  // The address to connect to (an IPv4-mapped address as plain IPv4).
  boost::asio::ip::address ToAddress() const;
};

// The host as an IP literal, or nothing. An IPv4 literal comes back in its
// 16-byte IPv4-mapped form; an IPv6 literal may carry a zone ("fe80::1%eth0").
// A host holding a NUL byte is never a literal.
std::optional<ResolvedAddress> ParseIpLiteral(const std::string& host);

// FNV-1a, 32 bits, over `size` bytes.
std::uint32_t Fnv1a32(const std::uint8_t* data, std::size_t size);

}  // namespace mailgauge::probe
