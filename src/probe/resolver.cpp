#include "probe/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "probe/ares_driver.h"
#include "util/quote.h"

namespace mailgauge::probe {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct ChannelDeleter {
  void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using ChannelPtr = std::unique_ptr<ares_channeldata, ChannelDeleter>;

struct AddrinfoDeleter {
  void operator()(ares_addrinfo* info) const { ares_freeaddrinfo(info); }
};

// Written by the c-ares callback, which runs inside ares_getaddrinfo,
// ares_process_fd or ares_destroy: always on the lookup's own coroutine.
struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::unique_ptr<ares_addrinfo, AddrinfoDeleter> result;
};

void OnAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* state = static_cast<LookupState*>(arg);
  state->done = true;
  state->status = status;
  state->result.reset(result);
}

std::string LookupError(const std::string& host, const std::string& why) {
  return "lookup " + util::EscapeForLog(host) + ": " + why;
}

std::once_flag g_library_once;
int g_library_status = ARES_SUCCESS;

}  // namespace

Resolver::Resolver() {
  std::call_once(g_library_once, [] { g_library_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (g_library_status != ARES_SUCCESS) {
    init_status_ = Status::Error(ares_strerror(g_library_status));
    return;
  }
  ares_options options{};
  ares_channeldata* usual = nullptr;
  int status = ares_init_options(&usual, &options, 0);
  if (status != ARES_SUCCESS) {
    init_status_ = Status::Error(ares_strerror(status));
    return;
  }
  // The same configuration without the search list, for names written with
  // their final dot.
  ares_channeldata* absolute = nullptr;
  options.flags = ARES_FLAG_NOSEARCH;
  status = ares_init_options(&absolute, &options, ARES_OPT_FLAGS);
  if (status != ARES_SUCCESS) {
    ares_destroy(usual);
    init_status_ = Status::Error(ares_strerror(status));
    return;
  }
  template_ = usual;
  absolute_template_ = absolute;
}

Resolver::~Resolver() {
  if (template_ != nullptr) ares_destroy(template_);
  if (absolute_template_ != nullptr) ares_destroy(absolute_template_);
}

Status Resolver::SetServersForTesting(const std::string& servers_csv) {
  std::lock_guard lock(mutex_);
  if (template_ == nullptr) return init_status_;
  for (ares_channeldata* channel : {template_, absolute_template_}) {
    const int status = ares_set_servers_ports_csv(channel, servers_csv.c_str());
    if (status != ARES_SUCCESS) return Status::Error(ares_strerror(status));
  }
  return Status::Ok();
}

void Resolver::SetHostsFileForTesting(const std::string& path) {
  std::lock_guard lock(mutex_);
  hosts_file_ = path;
  // c-ares reads the file named here when a lookup asks for ARES_AI_ENVHOSTS.
  if (!path.empty()) ::setenv("CARES_HOSTS", path.c_str(), 1);
}

Result<ares_channeldata*> Resolver::NewChannel(bool absolute) {
  std::lock_guard lock(mutex_);
  if (template_ == nullptr) return init_status_;
  ares_channeldata* channel = nullptr;
  const int status = ares_dup(&channel, absolute ? absolute_template_ : template_);
  if (status != ARES_SUCCESS) return Status::Error(ares_strerror(status));
  return channel;
}

asio::awaitable<Result<std::vector<ResolvedAddress>>> Resolver::Lookup(std::string host, Clock::time_point until,
                                                                        AddressFamily family) {
  if (auto literal = ParseIpLiteral(host)) co_return std::vector<ResolvedAddress>{*literal};
  // c-ares takes the name as a C string and would look up only the part
  // before a NUL byte; no name in the DNS holds one.
  if (host.empty() || host.find('\0') != std::string::npos) {
    co_return Status::Error(Status::Kind::kNotFound, LookupError(host, "no such host"));
  }

  // A final dot marks a name as complete: no search domain is tried, and
  // the name is looked up without the dot, as the DNS has it anyway and as
  // the hosts file writes it.
  std::string name = host;
  const bool absolute = name.size() > 1 && name.back() == '.';
  if (absolute) name.pop_back();

  // Declared before the channel: destroying the channel may still call back.
  LookupState state;
  auto made = NewChannel(absolute);
  if (!made.ok()) co_return Status::Error(LookupError(host, made.status().message()));
  ChannelPtr channel(*made);

  ares_addrinfo_hints hints{};
  hints.ai_family = family == AddressFamily::kIPv4   ? AF_INET
                    : family == AddressFamily::kIPv6 ? AF_INET6
                                                     : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  {
    std::lock_guard lock(mutex_);
    if (!hosts_file_.empty()) hints.ai_flags |= ARES_AI_ENVHOSTS;
  }
  ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, OnAddrinfo, &state);

  const Status driven = co_await DriveAresChannel(channel.get(), state.done, until);
  if (!driven.ok()) co_return Status::Error(driven.kind(), LookupError(host, driven.message()));

  if (state.status != ARES_SUCCESS) co_return Status::Error(LookupError(host, AresErrorText(state.status)));
  std::vector<ResolvedAddress> out;
  for (const ares_addrinfo_node* node = state.result ? state.result->nodes : nullptr; node != nullptr;
       node = node->ai_next) {
    if (node->ai_family == AF_INET && node->ai_addr != nullptr) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
      out.push_back(ResolvedAddress::FromV4(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr))));
    } else if (node->ai_family == AF_INET6 && node->ai_addr != nullptr) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, 16);
      out.push_back(ResolvedAddress::FromV6(asio::ip::address_v6(bytes)));
    }
  }
  if (out.empty()) co_return Status::Error(Status::Kind::kNotFound, LookupError(host, "no such host"));
  co_return out;
}

}  // namespace mailgauge::probe
