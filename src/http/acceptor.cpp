#include "http/acceptor.h"

#include <netdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "http/connection.h"
#include "http/sweeper.h"
#include "util/host_port.h"
#include "util/quote.h"

namespace mailgauge::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Accept errors that pass (descriptors or buffers running out, a connection
// reset before it was taken): wait a little and accept again.
bool Temporary(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec == error_code(EPROTO, boost::system::system_category()) ||
         ec == error_code(EPERM, boost::system::system_category()) ||
         ec == error_code(ENFILE, boost::system::system_category());
}

bool OutOfDescriptors(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

Acceptor::Acceptor(std::vector<asio::io_context*> loops, std::string address)
    : loops_(std::move(loops)), executor_(loops_.front()->get_executor()), acceptor_(executor_),
      address_(std::move(address)) {}

tcp::endpoint Acceptor::LocalEndpoint() const {
  error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

void Acceptor::Cancel() {
  error_code ignored;
  acceptor_.cancel(ignored);
}

asio::any_io_executor Acceptor::NextLoop() {
  asio::io_context* loop = loops_[next_loop_];
  next_loop_ = (next_loop_ + 1) % loops_.size();
  return loop->get_executor();
}

Status Acceptor::Listen() {
  const auto split = util::SplitHostPort(address_);
  if (!split) return Status::Error(fmt::format("listen tcp: address {}: {}", address_, split.status().message()));
  const std::string host(split->host);
  const std::string_view port_text = split->port;
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Status::Error(fmt::format("listen tcp: address {}: invalid port", port_text));
  }

  // inet_pton and getaddrinfo read the host as a C string, which would end
  // at a NUL byte (YAML can write one): such a host names nothing.
  if (host.find('\0') != std::string::npos) {
    return Status::Error(fmt::format("listen tcp: lookup {}: no such host", util::EscapeForLog(host)));
  }
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates = {tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port)),
                  tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port))};
  } else if (error_code bad; asio::ip::make_address(host, bad), !bad) {
    candidates = {tcp::endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port))};
  } else {
    // A name: looked up once, before serving starts, so blocking is harmless.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      return Status::Error(fmt::format("listen tcp: lookup {}: {}", host, gai_strerror(rc)));
    }
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, std::min<std::size_t>(ai->ai_addrlen, sizeof(sockaddr_in6)));
      ep.port(static_cast<unsigned short>(port));
      candidates.push_back(ep);
    }
    freeaddrinfo(found);
    // IPv4 first, as most clients of a name like "localhost" expect.
    std::stable_partition(candidates.begin(), candidates.end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
    if (candidates.size() > 1) candidates.resize(1);
  }

  Status last;
  for (const tcp::endpoint& endpoint : candidates) {
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
      last = Status::Error(fmt::format("listen tcp {}: socket: {}", address_, ec.message()));
      continue;  // e.g. no IPv6 on this machine: try the next candidate
    }
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor_.bind(endpoint, ec); ec) {
      acceptor_.close();
      return Status::Error(fmt::format("listen tcp {}: bind: {}", address_, ec.message()));
    }
    // A monitoring system may open thousands of probe connections at once;
    // the kernel caps the backlog at net.core.somaxconn.
    constexpr int kListenBacklog = 65535;
    if (acceptor_.listen(kListenBacklog, ec); ec) {
      acceptor_.close();
      return Status::Error(fmt::format("listen tcp {}: listen: {}", address_, ec.message()));
    }
    return Status::Ok();
  }
  return last;
}

asio::awaitable<Status> Acceptor::Run(std::shared_ptr<ListenerState> state) {
  Status outcome;
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer(executor_);
  while (!state->stopping) {
    auto [ec, socket] = co_await acceptor_.async_accept(NextLoop(), kAwait);
    if (state->stopping) break;
    if (ec) {
      if (Temporary(ec)) {
        // Out of descriptors: idle connections make room for the ones
        // waiting, which may be the monitoring system's own; retry as soon
        // as they are closed.
        if (OutOfDescriptors(ec) && Evict(*state, 8) > 0) {
          backoff = std::chrono::milliseconds(1);
        } else {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                        : std::min(backoff * 2, std::chrono::milliseconds(1000));
          Fail(ec, "accept");
        }
        timer.expires_after(backoff);
        co_await timer.async_wait(kAwait);
        continue;
      }
      outcome = Status::Error(fmt::format("accept tcp {}: {}", address_, ec.message()));
      break;
    }
    backoff = std::chrono::milliseconds(0);

    // The kernel hands out the lowest free descriptor, so this one's number
    // tells how full the table is.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      auto limit = static_cast<std::size_t>(files.rlim_cur);
      std::size_t reserve =
          state->limits.descriptor_reserve ? state->limits.descriptor_reserve : std::clamp<std::size_t>(limit / 8, 32, 4096);
      if (static_cast<std::size_t>(socket.native_handle()) + reserve >= limit) Evict(*state, 1);
    }

    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // the client-gone watch reads without waiting
    auto session = std::make_shared<Session>(std::move(socket));
    session->remote = session->socket.remote_endpoint(ignored);
    session->deadline = Later(Clock::now(), state->limits.head_timeout);
    std::uint64_t id;
    {
      std::lock_guard lock(state->mutex);
      id = state->next_id++;
      state->sessions.emplace(id, session);
    }
    // The session's signal cancels the coroutine when its client leaves. The
    // completion handler keeps the session (and so the signal) alive until
    // the coroutine machinery has let go of it.
    auto executor = session->socket.get_executor();
    auto slot = session->cancel.slot();
    asio::co_spawn(executor, RunConnection(state, session, id),
                   asio::bind_cancellation_slot(slot, [session](std::exception_ptr) {}));
  }
  error_code ignored;
  acceptor_.close(ignored);
  co_return outcome;
}

}  // namespace mailgauge::http::detail
