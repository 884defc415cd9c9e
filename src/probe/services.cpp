/*
 * Walks the system's services database once and keeps its TCP names and aliases in a table held by
 * a function-local static, so concurrent first callers wait for a single read.
 */
#include "probe/services.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mailgauge::probe {
namespace {

ServiceTable ReadSystemServices() {
  ServiceTable table;
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buffer(4096);
  setservent(0);
  while (true) {
    const int error = getservent_r(&entry, buffer.data(), buffer.size(), &found);
    // An entry too long for the buffer is read again into a larger one.
    if (error == ERANGE && buffer.size() < 65536) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) break;
    // Find takes no protocol, so an entry for another protocol must not claim a name first.
    if (found->s_proto == nullptr || std::strcmp(found->s_proto, "tcp") != 0) continue;
    // s_port is in network byte order: on a little-endian host port 25 reads as 6400 until ntohs
    // swaps it.
    const auto port = static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
    if (found->s_name != nullptr) table.Add(found->s_name, port);
    for (char** alias = found->s_aliases; alias != nullptr && *alias != nullptr; ++alias) table.Add(*alias, port);
  }
  endservent();
  return table;
}

}  // namespace

const ServiceTable& SystemServices() {
  static const ServiceTable table = ReadSystemServices();
  return table;
}

}  // namespace mailgauge::probe
