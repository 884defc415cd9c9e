// Raw DNS queries for the mail-domain checks, sent through c-ares on the
// event loop: the query bytes come from dns::BuildQuery (recursion desired,
// the AD bit set to ask a validating resolver for its verdict) and the reply
// comes back parsed, with its header, so the caller sees the RCODE (SERVFAIL
// is how a validating resolver answers for a bogus zone) and the AD bit.
//
// A DnsClient asks one configured resolver ("ip:port"), or the system's
// resolvers from /etc/resolv.conf when none is configured. c-ares retries
// over TCP by itself when a UDP reply comes back truncated. Whether the AD
// bit may be believed depends on which resolver said it: see TrustsAdBit.
//
// Thread safety: Query may run concurrently on any threads, each query on a
// c-ares channel of its own (a copy of the client's configuration), driven
// by the awaiting coroutine's executor; nothing blocks a thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "dns/answer.h"
#include "dns/query.h"
#include "probe/target.h"
#include "util/status.h"

struct ares_channeldata;

namespace mailgauge::domain {

// Whether an AD bit from `servers` means the data was validated: the module
// says it trusts its resolver (`dnssec_trusted`), or every server is a
// loopback address, whose path to us no one else can alter (a local
// validating resolver). False when there is no server at all.
bool TrustsAdBit(std::span<const boost::asio::ip::address> servers, bool dnssec_trusted);

struct DnsClientOptions {
  // "ip:port" ("127.0.0.1:5353", "[::1]:53"); empty: the system's resolvers.
  std::string resolver;
  // The module vouches for its resolver's DNSSEC validation and for the path
  // to it.
  bool dnssec_trusted = false;
  // Read this file instead of /etc/resolv.conf (tests); empty: the system's.
  std::string resolv_conf;
};

class DnsClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Fails (kInvalidArgument) when `resolver` is not an IP address with a
  // port: "dns resolver \"<text>\": <why>"; or when c-ares cannot start.
  static Result<std::unique_ptr<DnsClient>> Create(const DnsClientOptions& options);
  ~DnsClient();
  DnsClient(const DnsClient&) = delete;
  DnsClient& operator=(const DnsClient&) = delete;

  // The servers queries go to, in c-ares's order.
  const std::vector<boost::asio::ip::address>& servers() const { return servers_; }
  // TrustsAdBit(servers(), dnssec_trusted): believe answers' AD bit or not.
  bool trusts_ad() const { return trusts_ad_; }

  // Asks for `type` records of `name` and returns the parsed reply, whatever
  // its RCODE. Fails with "lookup <name> <TYPE>: <why>": kInvalidArgument for
  // a name BuildQuery refuses, kTimeout ("i/o timeout") once `until` passes,
  // kCancelled ("operation canceled") when the awaiting coroutine is
  // cancelled, kProtocol when the reply does not parse or answers another
  // question, kIoError when no server could be reached. A pending query is
  // abandoned on any failure.
  boost::asio::awaitable<Result<dns::Answer>> Query(std::string name, dns::RecordType type,
                                                     Clock::time_point until);

 private:
  DnsClient() = default;
  Result<ares_channeldata*> NewChannel();

  std::mutex mutex_;  // guards template_ while it is copied
  ares_channeldata* template_ = nullptr;
  std::vector<boost::asio::ip::address> servers_;
  bool trusts_ad_ = false;
};

// The IPv4 and IPv6 addresses of `host` through `client` (A and AAAA asked
// concurrently, CNAMEs followed inside each answer), IPv4 first. One type's
// failure does not matter while the other has addresses; with none, fails
// with the first query's error, or with "lookup <host>: no such host"
// (kNotFound) after NXDOMAIN or an empty answer, or "lookup <host>: server
// answered <RCODE>" for any other RCODE. An IP literal comes back as itself.
boost::asio::awaitable<Result<std::vector<probe::ResolvedAddress>>> LookupAddresses(
    DnsClient& client, std::string host, DnsClient::Clock::time_point until);

}  // namespace mailgauge::domain
