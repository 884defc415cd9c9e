// The settings of a module with `prober: domain`, which probes every MX host
// of a mail domain instead of one SMTP server: the keys under `domain:` and
// `dns:`, and `port` under `smtp:` (the port of every MX host). The other
// `smtp:` keys keep their meaning and apply to each host's conversation.
//
//   prober: domain
//   smtp:   { port: 25, ehlo: probe.example.net }
//   domain: { max_hosts: 5, require: all, expect_null_mx: false }
//   dns:    { resolver: "127.0.0.1:53", dnssec_trusted: false }
//
// These keys are read only for such a module; given to any other module they
// fail the read, naming their line, rather than being silently ignored.
//
// Thread safety: plain values, read once at start-up; the TLS context they
// hold is not changed afterwards and may make sessions on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace YAML {
class Node;
}  // namespace YAML

namespace mailgauge::config {

struct Module;
namespace detail {
class YamlReader;
}  // namespace detail

inline constexpr std::int64_t kDefaultMaxMxHosts = 5;
// Each host costs a connection and a label value: a bound for both.
inline constexpr std::int64_t kMaxMxHostsLimit = 20;

// How the hosts' results make the probe's success.
enum class RequireHosts { kAll, kAny };

struct DomainSettings {
  std::uint16_t smtp_port = 25;  // smtp.port
  std::int64_t max_hosts = kDefaultMaxMxHosts;
  RequireHosts require = RequireHosts::kAll;
  bool expect_null_mx = false;  // the domain publishes "0 ." and takes no mail
  std::string resolver;         // dns.resolver, "ip:port"; empty: the system's
  bool dnssec_trusted = false;  // dns.dnssec_trusted
  // Built by ResolveConfig with the settings from the module's tls_config: the trust store
  // the hosts' certificates and the MTA-STS policy's are checked against
  // (its ca_file, else the system's), with DANE enabled for the hosts'
  // sessions. Shared by every copy of the module.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
};

namespace detail {

// Reads `smtp.port`, `domain:` and `dns:` of the module mapping `node` into
// `module.domain` when the module says `prober: domain` (after its other
// keys were read); otherwise records each of those keys that is given as
// invalid. Problems are recorded in `reader`, each with its line.
void ReadDomainSettings(YamlReader& reader, const YAML::Node& node, Module& module);

}  // namespace detail
}  // namespace mailgauge::config
