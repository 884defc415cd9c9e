// Reading the keys of `prober: domain` modules.
#include "config/domain_settings.h"

#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>

#include "config/config.h"
#include "config/file_keys.h"
#include "config/yaml_reader.h"
#include "util/host_port.h"
#include "util/quote.h"

namespace mailgauge::config::detail {
namespace {

constexpr std::string_view kDomainProber = "domain";

// Reads an integer that must lie in [low, high].
void ReadBounded(YamlReader& reader, const YAML::Node& node, std::int64_t low, std::int64_t high,
                 std::int64_t& out) {
  // A change in the mismatch count is how a failed ReadInt shows here. Returning then leaves `out`
  // as it was and spares the same value a second report from the range check.
  const std::size_t before = reader.mismatch_count();
  // Seeded from `out`, so if ReadInt leaves it untouched, the setting already in force is what
  // gets checked and stored back.
  std::int64_t value = out;
  reader.ReadInt(node, value);
  if (reader.mismatch_count() != before) return;
  if (value < low || value > high) {
    reader.Invalid(node, "must be " + std::to_string(low) + " to " + std::to_string(high));
    return;
  }
  out = value;
}

void ReadRequire(YamlReader& reader, const YAML::Node& node, RequireHosts& out) {
  std::string word;
  reader.ReadText(node, word);
  // The match is exact, so "ALL" is refused. An empty word means the same as "all", and a refused
  // word leaves `out` unchanged.
  if (word.empty() || word == "all") {
    out = RequireHosts::kAll;
  } else if (word == "any") {
    out = RequireHosts::kAny;
  } else {
    reader.Invalid(node, "unknown value " + util::Quote(word) + ": all or any");
  }
}

// An IP address with a port: queries go to it directly, never to a name
// that would itself need resolving.
void ReadResolver(YamlReader& reader, const YAML::Node& node, std::string& out) {
  std::string text;
  reader.ReadText(node, text);
  if (text.empty()) {
    out.clear();
    return;
  }
  Result<util::HostPortView> split = util::SplitHostPort(text);
  if (!split.ok()) {
    reader.Invalid(node, util::Quote(text) + ": " + split.status().message());
    return;
  }
  // inet_pton needs a terminated string, which a view into `text` does not give. The 16 bytes hold
  // either address family; only the return value is used, the parsed bytes are dropped.
  const std::string host(split->host);
  unsigned char address[16];
  const bool address_ok =
      inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
  const std::string_view port = split->port;
  // The length cap is decided before the loop, so a longer run of digits may wrap `number` without
  // being accepted. "70000" passes the digit checks and fails on the range; "00053" passes as 53.
  bool port_ok = !port.empty() && port.size() <= 5;
  unsigned long number = 0;
  for (const char c : port) {
    port_ok = port_ok && c >= '0' && c <= '9';
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!address_ok || !port_ok || number == 0 || number > 65535) {
    reader.Invalid(node, util::Quote(text) + ": want an IP address and a port (\"127.0.0.1:53\", \"[::1]:53\")");
    return;
  }
  // Stored as written, brackets of an IPv6 address included, and only once every check has passed.
  out = std::move(text);
}

// A second pass over a mapping that ReadSMTP has already read into the module. Only the port is
// stored here; `quit_after` and `tls` go into locals, to refuse values that don't suit a domain
// probe.
void ReadSmtpKeys(YamlReader& reader, const YAML::Node& node, DomainSettings& settings) {
  if (!node.IsMap()) return;  // the SMTP reader has reported it
  reader.VisitMapping(node, [&](const std::string& key, const YAML::Node& value) {
    if (key == "port") {
      // ReadBounded works on 64 bits and leaves `port` alone on failure, so the narrowing below
      // only sees 1 to 65535: either the new value or the earlier one.
      std::int64_t port = settings.smtp_port;
      ReadBounded(reader, value, 1, 65535, port);
      settings.smtp_port = static_cast<std::uint16_t>(port);
    }
    if (key == "quit_after") {
      std::string step;
      reader.ReadText(value, step);
      // The host's STARTTLS is what the probe is about.
      if (step == "connect" || step == "ehlo") reader.Invalid(value, "a domain probe goes on to STARTTLS");
    }
    if (key == "tls") {
      std::string mode;
      reader.ReadText(value, mode);
      // Mail between domains is upgraded on port 25; a host without
      // STARTTLS is what the probe is there to find.
      if (!mode.empty() && mode != "starttls") {
        reader.Invalid(value, "a domain probe always uses starttls");
      }
    }
  });
}

void ReadDomainKeys(YamlReader& reader, const YAML::Node& node, DomainSettings& settings) {
  // `settings` is shared by the smtp, domain and dns keys, which arrive in file order. ReadRecord
  // therefore gets a throwaway record, and only the callback writes to `settings`, key by key.
  DomainSettings defaults;
  reader.ReadRecord(node, defaults, keys::kDomain, [&](const std::string& key, const YAML::Node& value) {
    if (key == "max_hosts") ReadBounded(reader, value, 1, kMaxMxHostsLimit, settings.max_hosts);
    if (key == "require") ReadRequire(reader, value, settings.require);
    if (key == "expect_null_mx") reader.ReadBool(value, settings.expect_null_mx);
  });
}

void ReadDnsKeys(YamlReader& reader, const YAML::Node& node, DomainSettings& settings) {
  // A throwaway record again, so that reading `dns:` cannot disturb what `domain:` or `smtp:` put
  // into `settings` before it.
  DomainSettings defaults;
  reader.ReadRecord(node, defaults, keys::kDns, [&](const std::string& key, const YAML::Node& value) {
    if (key == "resolver") ReadResolver(reader, value, settings.resolver);
    if (key == "dnssec_trusted") reader.ReadBool(value, settings.dnssec_trusted);
  });
}

}  // namespace

// ReadModule calls this after its own pass over the keys, because `prober` may stand below
// `domain:` or `dns:` in the file and must be known before they are judged.
void ReadDomainSettings(YamlReader& reader, const YAML::Node& node, Module& module) {
  module.domain.reset();
  if (!node.IsMap()) return;
  if (module.prober != kDomainProber) {
    reader.VisitMapping(node, [&](const std::string& key, const YAML::Node& value) {
      if (key == "domain" || key == "dns") reader.InvalidKey("only a module with prober: domain reads this");
      if (key == "smtp" && value.IsMap()) {
        // ReadSMTP has no branch for `port`, so the key is looked for here, one level down.
        reader.VisitMapping(value, [&](const std::string& smtp_key, const YAML::Node&) {
          if (smtp_key == "port") reader.InvalidKey("only a module with prober: domain reads this");
        });
      }
    });
    return;
  }
  DomainSettings settings;
  // Counted from here, so only problems found in this pass hold the settings back; earlier
  // mismatches elsewhere in the file do not.
  const std::size_t before = reader.mismatch_count();
  reader.VisitMapping(node, [&](const std::string& key, const YAML::Node& value) {
    if (key == "smtp") ReadSmtpKeys(reader, value, settings);
    if (key == "domain") ReadDomainKeys(reader, value, settings);
    if (key == "dns") ReadDnsKeys(reader, value, settings);
  });
  // `module.domain` is set whole or not at all. ResolveConfig takes its presence as the sign to
  // build the hosts' TLS context.
  if (reader.mismatch_count() != before) return;
  module.domain = std::move(settings);
}

}  // namespace mailgauge::config::detail
