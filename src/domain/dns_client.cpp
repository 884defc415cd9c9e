/*
 * Sends DNS queries through c-ares from coroutines and turns the replies into parsed answers.
 * Create checks the options, sets up one template channel and reads its server list back to settle
 * whether AD bits count. The template sends nothing itself: Query copies it under the mutex, sends
 * on the copy and drives that copy until the callback has filled the query's own state. Concurrent
 * queries on a client therefore meet only at the copying step. LookupAddresses runs two such
 * queries side by side and merges their addresses.
 */
#include "domain/dns_client.h"

#include <ares.h>
#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "probe/ares_driver.h"
#include "util/host_port.h"
#include "util/quote.h"

namespace mailgauge::domain {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using ChannelPtr = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// Written by the c-ares callback, which runs inside ares_send,
// ares_process_fd or ares_destroy: always on the query's own coroutine.
struct QueryState {
  // Turns true on failure as well as success, so status has to be checked before reply is used.
  bool done = false;
  int status = ARES_SUCCESS;
  std::string reply;
};

// The reply buffer belongs to c-ares and is gone after the callback returns, so its bytes are
// copied. When a query fails without a reply the pointer is null and state->reply stays empty.
void OnReply(void* arg, int status, int /*timeouts*/, unsigned char* reply, int length) {
  auto* state = static_cast<QueryState*>(arg);
  state->done = true;
  state->status = status;
  if (reply != nullptr && length > 0) state->reply.assign(reinterpret_cast<const char*>(reply), length);
}

// A mapped IPv4 address is unwrapped first, because the IPv6 test matches only ::1 and would miss
// an IPv4 loopback address in mapped form.
bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// The name as an answer repeats it: lower case, without the final dot.
std::string CanonicalName(std::string_view name) {
  // "MX.Example.com." becomes "mx.example.com", so the comparison in Query ignores case and a
  // final dot.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The library setup runs once per process, however many clients are made. Its status is kept, so
// later Create calls report the same failure instead of trying again.
std::once_flag g_library_once;
int g_library_status = ARES_SUCCESS;

}  // namespace

bool TrustsAdBit(std::span<const asio::ip::address> servers, bool dnssec_trusted) {
  // Tested before dnssec_trusted, so the module's word cannot stand in for a missing server list.
  if (servers.empty()) return false;
  if (dnssec_trusted) return true;
  for (const asio::ip::address& server : servers) {
    if (!IsLoopback(server)) return false;
  }
  return true;
}

Result<std::unique_ptr<DnsClient>> DnsClient::Create(const DnsClientOptions& options) {
  // Stays empty when no resolver is configured, which leaves the channel with the servers c-ares
  // found for itself.
  std::string servers_csv;
  if (!options.resolver.empty()) {
    const auto invalid = [&](const std::string& why) {
      return Status::Error(Status::Kind::kInvalidArgument,
                           "dns resolver " + util::Quote(options.resolver) + ": " + why);
    };
    Result<util::HostPortView> split = util::SplitHostPort(options.resolver);
    if (!split.ok()) return invalid(split.status().message());
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(std::string(split->host), ec);
    // An IPv6 address with a scope id does parse, but is refused with the same message as text
    // that is no address.
    if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return invalid("not an IP address");
    const std::string_view port = split->port;
    unsigned number = 0;
    // Five digits at most keep number below 100000, so it cannot overflow. "70000" passes the loop
    // and fails the range test below; "53a" stops counting at 53 and fails because digits is
    // false.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) {
      digits = digits && c >= '0' && c <= '9';
      if (digits) number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || number == 0 || number > 65535) return invalid("invalid port");
    const std::string host = address.to_string();
    // The brackets keep the colons of an IPv6 address apart from the one before the port: ::1 with
    // port 53 becomes [::1]:53.
    servers_csv = (address.is_v6() ? "[" + host + "]" : host) + ":" + std::string(port);
  }

  std::call_once(g_library_once, [] { g_library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (g_library_status != ARES_SUCCESS) return Status::Error(ares_strerror(g_library_status));
  // The constructor is private, so std::make_unique cannot call it. From here on, an early return
  // also runs the destructor.
  std::unique_ptr<DnsClient> client(new DnsClient());
  ares_options ares{};
  // Replies of every RCODE come back to the caller: a SERVFAIL is a verdict
  // on the zone here, not a reason to ask again.
  ares.flags = ARES_FLAG_NOCHECKRESP;
  // c-ares reads only the option fields named in the mask, so a field set here needs its bit too.
  int mask = ARES_OPT_FLAGS;
  if (!options.resolv_conf.empty()) {
    ares.resolvconf_path = const_cast<char*>(options.resolv_conf.c_str());
    mask |= ARES_OPT_RESOLVCONF;
  }
  int status = ares_init_options(&client->template_, &ares, mask);
  if (status != ARES_SUCCESS) {
    // Leaves the destructor nothing to destroy after a failed setup.
    client->template_ = nullptr;
    return Status::Error(std::string("dns: ") + ares_strerror(status));
  }
  // Replaces the servers the channel was initialised with, so a configured resolver is the only
  // one asked.
  if (!servers_csv.empty()) {
    status = ares_set_servers_ports_csv(client->template_, servers_csv.c_str());
    if (status != ARES_SUCCESS) return Status::Error(std::string("dns: ") + ares_strerror(status));
  }

  ares_addr_port_node* servers = nullptr;
  // Trust is judged on the list c-ares really holds, not on the options. If it cannot be read,
  // servers_ stays empty and trusts_ad_ comes out false.
  if (ares_get_servers_ports(client->template_, &servers) == ARES_SUCCESS) {
    for (const ares_addr_port_node* node = servers; node != nullptr; node = node->next) {
      if (node->family == AF_INET) {
        // s_addr is in network byte order, while address_v4 takes the number in host order.
        client->servers_.push_back(asio::ip::address_v4(ntohl(node->addr.addr4.s_addr)));
      } else if (node->family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &node->addr.addr6, 16);
        client->servers_.push_back(asio::ip::address_v6(bytes));
      }
    }
    ares_free_data(servers);
  }
  client->trusts_ad_ = TrustsAdBit(client->servers_, options.dnssec_trusted);
  return client;
}

DnsClient::~DnsClient() {
  if (template_ != nullptr) ares_destroy(template_);
}

// The caller owns the returned channel and must destroy it. The lock covers only the copy, so
// queries do not wait for each other while in flight.
Result<ares_channeldata*> DnsClient::NewChannel() {
  std::lock_guard lock(mutex_);
  ares_channeldata* channel = nullptr;
  const int status = ares_dup(&channel, template_);
  if (status != ARES_SUCCESS) return Status::Error(ares_strerror(status));
  return channel;
}

asio::awaitable<Result<dns::Answer>> DnsClient::Query(std::string name, dns::RecordType type,
                                                      Clock::time_point until) {
  // The name is escaped because one that BuildQuery refused, for instance for a control byte, ends
  // up in this text too.
  const auto failed = [&](Status::Kind kind, const std::string& why) {
    return Status::Error(kind, "lookup " + util::EscapeForLog(name) + " " + dns::RecordTypeName(type) + ": " + why);
  };
  // The default options keep EDNS on and DO off, so no RRSIGs are requested.
  Result<std::string> query = dns::BuildQuery(name, type);
  if (!query.ok()) co_return failed(Status::Kind::kInvalidArgument, query.status().message());

  // Declared before the channel: destroying the channel may still call back.
  QueryState state;
  Result<ares_channeldata*> made = NewChannel();
  if (!made.ok()) co_return failed(Status::Kind::kError, made.status().message());
  ChannelPtr channel(*made);
  // c-ares gives the query an id of its own and checks that the reply
  // repeats the question.
  ares_send(channel.get(), reinterpret_cast<const unsigned char*>(query->data()), static_cast<int>(query->size()),
            OnReply, &state);
  const Status driven = co_await probe::DriveAresChannel(channel.get(), state.done, until);
  if (!driven.ok()) co_return failed(driven.kind(), driven.message());
  // The wait can end well although the query failed, so c-ares's own status is checked separately.
  // Its timeout gets the kind kTimeout, and its other errors become kIoError.
  if (state.status != ARES_SUCCESS) {
    co_return failed(state.status == ARES_ETIMEOUT ? Status::Kind::kTimeout : Status::Kind::kIoError,
                     probe::AresErrorText(state.status));
  }

  Result<dns::Answer> answer = dns::ParseAnswer(state.reply);
  if (!answer.ok()) co_return failed(Status::Kind::kProtocol, answer.status().message());
  // The type counts as well: an A answer to an AAAA question is an error here, not an empty
  // result.
  if (answer->name != CanonicalName(name) || answer->type != type) {
    co_return failed(Status::Kind::kProtocol, "the reply answers another question");
  }
  co_return answer;
}

asio::awaitable<Result<std::vector<probe::ResolvedAddress>>> LookupAddresses(DnsClient& client, std::string host,
                                                                             Clock::time_point until) {
  // A literal needs no lookup, so client is not used and until does not matter.
  if (auto literal = probe::ParseIpLiteral(host)) co_return std::vector<probe::ResolvedAddress>{*literal};
  using namespace asio::experimental::awaitable_operators;
  // The && operator cancels the other side only when one throws. A failed lookup is an ordinary
  // Result, so it does not cut the other short.
  auto [v4, v6] = co_await (client.Query(host, dns::RecordType::kA, until) &&
                            client.Query(host, dns::RecordType::kAaaa, until));

  std::vector<probe::ResolvedAddress> out;
  std::optional<Status> failure;
  // A comes before AAAA, which fixes both the order of out and which failure is kept.
  for (Result<dns::Answer>* answer : {&v4, &v6}) {
    if (!answer->ok()) {
      if (!failure) failure = answer->status();
      continue;
    }
    for (const auto& a : (*answer)->a) out.push_back(probe::ResolvedAddress::FromV4(asio::ip::address_v4(a)));
    for (const auto& aaaa : (*answer)->aaaa) {
      out.push_back(probe::ResolvedAddress::FromV6(asio::ip::address_v6(aaaa)));
    }
    const dns::Rcode rcode = (*answer)->header.rcode;
    // NXDOMAIN and an empty NOERROR record no failure, so two of them lead to kNotFound below.
    // SERVFAIL for A with an empty AAAA answer returns the SERVFAIL error instead.
    if (!failure && rcode != dns::Rcode::kNoError && rcode != dns::Rcode::kNxDomain) {
      failure = Status::Error("lookup " + util::EscapeForLog(host) + ": server answered " + dns::RcodeName(rcode));
    }
  }
  // Addresses outrank a recorded failure: if A times out and AAAA brings two addresses, those two
  // are returned.
  if (!out.empty()) co_return out;
  if (failure) co_return *failure;
  co_return Status::Error(Status::Kind::kNotFound, "lookup " + util::EscapeForLog(host) + ": no such host");
}

}  // namespace mailgauge::domain
