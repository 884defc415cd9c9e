/*
 * Turns allowlist entries into TargetPattern values and decides whether some entry admits a
 * target, comparing text and bytes without any name lookup. ParseTargetPattern splits off the
 * port, then settles whether the host is an address, a range or a name. TargetAllowed puts the
 * target through the same conversions, CanonicalName for names and Unmapped for IPv4-mapped
 * addresses, so both sides meet in one form. An empty name in a pattern marks an address entry,
 * which is what keeps the two kinds apart.
 */
#include "config/target_allowlist.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace mailgauge::config {

namespace {

// An IP address as the patterns compare it: IPv4 in the first four bytes.
struct Address {
  bool v4 = false;
  // Zeroed so that the twelve bytes after an IPv4 address stay zero; ParseTargetPattern's check
  // for bits beyond the prefix runs over all 128 bits.
  std::array<unsigned char, 16> bytes{};
};

// inet_pton reads a C string, which a NUL byte would cut short.
std::optional<Address> ParseV4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Address out;
  out.v4 = true;
  if (inet_pton(AF_INET, std::string(text).c_str(), out.bytes.data()) != 1) return std::nullopt;
  return out;
}

std::optional<Address> ParseV6(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  Address out;
  if (inet_pton(AF_INET6, std::string(text).c_str(), out.bytes.data()) != 1) return std::nullopt;
  return out;
}

bool IsV4Mapped(const Address& address) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !address.v4 && std::equal(std::begin(kPrefix), std::end(kPrefix), address.bytes.begin());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower case without one final dot: the form in which names are compared.
std::string CanonicalName(std::string_view name) {
  // "Example.COM." becomes "example.com", while "example.com.." keeps one dot and then fails
  // IsName.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

// A DNS name: dot-separated labels of letters, digits, '-' and '_', each of
// 1 to 63 characters. A last label of digits only is refused: no top-level
// domain is numeric, so such a name is a mistyped address.
bool IsName(std::string_view name) {
  // Expects the output of CanonicalName: an upper case letter would fail the character test below.
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  bool numeric = true;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      numeric = true;
      continue;
    }
    const bool alpha = (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!alpha && !IsDigit(c)) return false;
    numeric = numeric && !alpha;
    if (++label > 63) return false;
  }
  // A label of 0 here means the text ended in a dot. numeric describes the last label alone, so
  // "10.example" passes and "example.10" does not.
  return label > 0 && !numeric;
}

std::optional<unsigned> ParseDecimal(std::string_view text, unsigned max) {
  // Five digits reach at most 99999, so value cannot overflow. Leading zeros count towards the
  // length: "00443" is 443, "000443" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// An IPv4-mapped IPv6 address as the IPv4 address it maps; others unchanged.
Address Unmapped(const Address& address) {
  if (!IsV4Mapped(address)) return address;
  Address out;
  out.v4 = true;
  std::copy(address.bytes.begin() + 12, address.bytes.end(), out.bytes.begin());
  return out;
}

// True when `address` lies in the range of `pattern`.
bool InRange(const Address& address, const TargetPattern& pattern) {
  // Without this test the four IPv4 bytes could match the leading bytes of an IPv6 range.
  if (address.v4 != pattern.v4) return false;
  const auto& a = address.bytes;
  const auto& n = pattern.network;
  const unsigned prefix = pattern.prefix;
  // Compares byte by byte, the last one perhaps in part: a prefix of 20 checks two whole bytes,
  // then the third with mask 0xf0. A prefix of 0 skips the loop and admits every address of the
  // same family.
  for (unsigned bit = 0; bit < prefix; bit += 8) {
    const unsigned left = prefix - bit;
    const unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
    if (((a[bit / 8] ^ n[bit / 8]) & mask) != 0) return false;
  }
  return true;
}

// The address of a target host, which may carry an IPv6 zone; nothing for a name.
std::optional<Address> TargetAddress(std::string_view host) {
  if (std::optional<Address> v4 = ParseV4(host)) return v4;
  // The zone is cut off before parsing, so "fe80::1%eth0" is compared as fe80::1.
  if (std::optional<Address> v6 = ParseV6(host.substr(0, host.find('%')))) return Unmapped(*v6);
  return std::nullopt;
}

}  // namespace

Result<TargetPattern> ParseTargetPattern(std::string_view text) {
  TargetPattern pattern;
  pattern.text = std::string(text);
  std::string_view host;
  std::string_view port;
  std::optional<std::string_view> prefix;
  const bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Status::Error("missing ']'");
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() == '/') {
      // The prefix sits between the bracket and the port: for "[2001:db8::]/32:443", rest is
      // "/32:443", which gives prefix "32" and leaves ":443".
      const std::size_t colon = rest.find(':');
      prefix = rest.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (rest.empty()) return Status::Error("missing port");
    if (rest.front() != ':') return Status::Error("unexpected text after ']'");
    port = rest.substr(1);
  } else {
    // Splitting at the last colon exposes an IPv6 address without brackets: "2001:db8::7:25"
    // leaves "2001:db8::7" as host, which still holds colons.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Status::Error("missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Status::Error("an IPv6 address must be in brackets");
    if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
      prefix = host.substr(slash + 1);
      host = host.substr(0, slash);
    }
  }

  // For "*" pattern.port stays empty, which TargetAllowed takes as any port.
  if (port != "*") {
    const auto number = ParseDecimal(port, 65535);
    if (!number || *number == 0) return Status::Error("the port must be a number from 1 to 65535 or *");
    pattern.port = static_cast<std::uint16_t>(*number);
  }
  if (host.empty()) return Status::Error("missing host");

  Address address;
  if (bracketed) {
    if (host.find('%') != std::string_view::npos) return Status::Error("an IPv6 zone is not allowed");
    const std::optional<Address> v6 = ParseV6(host);
    if (!v6) return Status::Error("not an IPv6 address in brackets");
    address = *v6;
  } else {
    // The address form is tried first; only a host that is not IPv4 and has no prefix goes on to
    // be read as a name.
    if (const std::optional<Address> v4 = ParseV4(host)) {
      address = *v4;
    } else if (prefix) {
      return Status::Error("an address range needs an IP address");
    } else {
      std::string name = CanonicalName(host);
      if (name.size() > 2 && name.compare(0, 2, "*.") == 0) {
        pattern.wildcard = true;
        // Only the domain is kept, so IsName never sees the asterisk and TargetAllowed checks for
        // the dot itself.
        name.erase(0, 2);
      }
      if (!IsName(name)) return Status::Error("not a host name, *.domain, IP address or address range");
      pattern.name = std::move(name);
      return pattern;
    }
  }

  const unsigned bits = address.v4 ? 32 : 128;
  pattern.prefix = bits;
  if (prefix) {
    const auto length = ParseDecimal(*prefix, bits);
    if (!length) return Status::Error("the prefix length must be a number from 0 to " + std::to_string(bits));
    pattern.prefix = *length;
  }
  // An IPv4-mapped range is the IPv4 range it maps, like a mapped target.
  if (IsV4Mapped(address) && pattern.prefix >= 96) {
    address = Unmapped(address);
    pattern.prefix -= 96;
  }
  pattern.v4 = address.v4;
  pattern.network = address.bytes;
  // 192.0.2.1/24 is most likely a mistake for 192.0.2.0/24 or 192.0.2.1.
  auto masked = pattern.network;
  for (unsigned bit = pattern.prefix; bit < 128; ++bit) {
    masked[bit / 8] = static_cast<unsigned char>(masked[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  if (masked != pattern.network) return Status::Error("the address has bits set beyond the prefix length");
  return pattern;
}

bool TargetAllowed(const std::vector<TargetPattern>& allowed, std::string_view host,
                   std::optional<std::uint16_t> port) {
  const std::optional<Address> address = TargetAddress(host);
  const std::string name = address ? std::string() : CanonicalName(host);
  for (const TargetPattern& pattern : allowed) {
    // An empty target port compares unequal to any number, so only entries without a port get past
    // this line.
    if (pattern.port && pattern.port != port) continue;
    if (address) {
      if (pattern.name.empty() && InRange(*address, pattern)) return true;
    } else if (!pattern.name.empty()) {
      if (pattern.wildcard) {
        // For "example.net" (11 characters), "smtp.example.net" passes with a dot just before the
        // domain. "badexample.net" fails on that character, and ".example.net" on length, since
        // nothing precedes its dot.
        if (name.size() > pattern.name.size() + 1 && name.ends_with(pattern.name) &&
            name[name.size() - pattern.name.size() - 1] == '.') {
          return true;
        }
      } else if (name == pattern.name) {
        return true;
      }
    }
  }
  // An empty list ends here too and admits nothing.
  return false;
}

}  // namespace mailgauge::config
