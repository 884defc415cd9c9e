// Asynchronous name lookup with c-ares, run inside the awaiting coroutine.
//
// A Resolver reads the system's resolver configuration once; each lookup
// gets a copy of that configuration as a channel of its own, driven by the
// coroutine's executor (socket readiness waits plus the channel's retry
// timer), so no lookup blocks a thread or waits behind another one. The
// hosts file is read by c-ares itself: an IPv4 entry there is delivered as 4
// bytes, like an A record.
//
// Thread safety: Lookup may run concurrently on any threads; the
// ForTesting setters must be called before any lookup starts.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "probe/target.h"
#include "util/status.h"

struct ares_channeldata;

namespace mailgauge::probe {

// Which addresses a lookup asks for.
enum class AddressFamily { kAny, kIPv4, kIPv6 };

class Resolver {
 public:
  Resolver();
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // All IPv4 and IPv6 addresses of `host` in the resolver's order (RFC 6724
  // destination selection); with `family` kIPv4 or kIPv6 only the A or only
  // the AAAA question is asked. An IP literal comes back as itself without
  // any lookup, whatever `family` (an IPv4 literal in its 16-byte
  // IPv4-mapped form). A name with one final dot ("mx.example.") is the
  // same name without it, looked up in the hosts file and in the DNS alike,
  // with no search domain appended. Fails with
  // "lookup <host>: <reason>" when there is no address (always so for a
  // host holding a NUL byte), when `until`
  // passes ("i/o timeout") or when the awaiting coroutine is cancelled
  // ("operation canceled"); a pending query is abandoned in both cases.
  boost::asio::awaitable<Result<std::vector<ResolvedAddress>>> Lookup(
      std::string host, std::chrono::steady_clock::time_point until, AddressFamily family = AddressFamily::kAny);

  // Sends DNS queries to these servers ("127.0.0.1:5353,...") instead of the
  // system's, so tests can answer them from loopback.
  Status SetServersForTesting(const std::string& servers_csv);
  // Reads this file instead of the system's hosts file (empty: the system's).
  void SetHostsFileForTesting(const std::string& path);

 private:
  // A fresh channel with the shared configuration (`absolute`: without the
  // search list), or an error text.
  Result<ares_channeldata*> NewChannel(bool absolute);

  std::mutex mutex_;  // guards the templates while they are copied or changed
  ares_channeldata* template_ = nullptr;
  ares_channeldata* absolute_template_ = nullptr;
  Status init_status_;
  std::string hosts_file_;
};

}  // namespace mailgauge::probe
