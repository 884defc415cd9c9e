// The TCP ports of service names ("smtp", "submission"), read from the
// system's services database once. Asking the database for a name reads a
// file or even a network directory service, so probes, which run on the
// event loops, look names up in this table instead.
//
// Thread safety: Find may be called from any thread. SystemServices reads
// the database on its first call (blocking); the prober makes that call at
// start-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace mailgauge::probe {

class ServiceTable {
 public:
  // Adds `name` unless it is there already: as in the database, the first
  // entry of a name counts.
  void Add(std::string name, std::uint16_t port) { ports_.emplace(std::move(name), port); }

  // The port of `name` (exact letter case; aliases count as names), or
  // nothing.
  std::optional<std::uint16_t> Find(std::string_view name) const {
    const auto found = ports_.find(name);
    if (found == ports_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::uint16_t, std::less<>> ports_;
};

// The TCP services of the system's database, names and aliases; read on the
// first call, then kept for the life of the process.
const ServiceTable& SystemServices();

}  // namespace mailgauge::probe
