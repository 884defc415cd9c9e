#include "probe/probe.h"

#include <netdb.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include "probe/client.h"
#include "probe/connection.h"
#include "probe/line_logger.h"
#include "probe/resolver.h"
#include "probe/target.h"
#include "probe/tls_facts.h"
#include "smtp/commands.h"
#include "util/quote.h"

namespace mailgauge::probe {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kConnectLimit{30};

// The port of a target: a decimal number up to 65535 (empty means 0, which
// no server listens on) or a service name from the services database.
Result<std::uint16_t> ParsePort(const std::string& text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (const char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return Status::Error("address " + text + ": invalid port");
    }
    return static_cast<std::uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // A NUL byte would cut the name short inside the C call.
  if (text.find('\0') == std::string::npos &&
      getservbyname_r(text.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  }
  return Status::Error("lookup tcp/" + util::EscapeForLog(text) + ": unknown port");
}

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

}  // namespace

namespace detail {

// What all probes share: the resolver and the two TLS client contexts.
// Each context is made by the first probe that needs it: making one starts
// OpenSSL, whose code and tables an exporter that probes only plain text
// never needs to hold in memory, and the verifying one loads the system's
// trust store.
struct SharedState {
  asio::ssl::context& Verifying() {
    std::call_once(verifying_once, [this] {
      boost::system::error_code ignored;
      verifying.emplace(asio::ssl::context::tls_client);
      verifying->set_verify_mode(asio::ssl::verify_peer, ignored);
      verifying->set_default_verify_paths(ignored);
    });
    return *verifying;
  }

  asio::ssl::context& Insecure() {
    std::call_once(insecure_once, [this] {
      boost::system::error_code ignored;
      insecure.emplace(asio::ssl::context::tls_client);
      insecure->set_verify_mode(asio::ssl::verify_none, ignored);
    });
    return *insecure;
  }

  Resolver resolver;

 private:
  std::once_flag verifying_once;
  std::once_flag insecure_once;
  std::optional<asio::ssl::context> verifying;
  std::optional<asio::ssl::context> insecure;
};

}  // namespace detail

struct Prober::Impl : detail::SharedState {
  explicit Impl(asio::any_io_executor executor_in) : executor(std::move(executor_in)) {}

  asio::any_io_executor executor;  // kept for the owner; probes use their caller's
};

namespace {

using detail::SharedState;

// One probe from target to clean-up; lives in the probe's coroutine frame.
class ProbeRun {
 public:
  ProbeRun(SharedState& prober, Clock::time_point deadline, const config::SMTPProbe& settings,
           metrics::ProbeMetrics& gauges, std::string server_name)
      : prober_(prober),
        deadline_(deadline),
        settings_(settings),
        gauges_(gauges),
        server_name_(std::move(server_name)) {}

  // The whole probe. Its frame lives as long as the probe, so the work that
  // needs no waiting is done in plain member functions: what they keep on
  // their stack is gone when they return.
  asio::awaitable<bool> Run(const std::string& target) {
    start_ = Clock::now();
    if (!Split(target)) co_return false;
    if (settings_.allowed_targets && !Allowed()) {
      co_return Fail("Target not allowed: ",
                     Status::Error(util::EscapeForLog(target) + " matches no entry of allowed_targets"));
    }

    const Clock::time_point lookup_start = Clock::now();
    const AddressFamily preferred = PreferredFamily();
    // An IP literal is its own answer: no lookup, no resolver frame.
    pinned_ = ParseIpLiteral(host_);
    if (pinned_) {
      if (preferred != AddressFamily::kAny && !fallback() && Family(*pinned_) != preferred) {
        co_return Fail("DNS lookup failed: ", Status::Error("lookup " + util::EscapeForLog(host_) + ": no " +
                                                            (preferred == AddressFamily::kIPv4 ? "IPv4" : "IPv6") +
                                                            " address"));
      }
      WriteAddress(lookup_start, &*pinned_);
    } else if (preferred == AddressFamily::kAny) {
      Result<std::vector<ResolvedAddress>> looked_up = co_await prober_.resolver.Lookup(host_, deadline_);
      if (!looked_up.ok()) co_return Fail("DNS lookup failed: ", looked_up.status());
      WriteAddress(lookup_start, looked_up->empty() ? nullptr : &looked_up->front());
    } else {
      // One family first, the other only when allowed and the first has
      // no address; the connection then goes to the address the gauges
      // describe, not to a second lookup's.
      Result<std::vector<ResolvedAddress>> looked_up = co_await prober_.resolver.Lookup(host_, deadline_, preferred);
      if (!looked_up.ok() && fallback()) {
        const AddressFamily other =
            preferred == AddressFamily::kIPv4 ? AddressFamily::kIPv6 : AddressFamily::kIPv4;
        looked_up = co_await prober_.resolver.Lookup(host_, deadline_, other);
      }
      if (!looked_up.ok()) co_return Fail("DNS lookup failed: ", looked_up.status());
      pinned_ = looked_up->front();  // a lookup that succeeds has an address
      WriteAddress(lookup_start, &*pinned_);
    }

    connection_.emplace(co_await asio::this_coro::executor, deadline_);
    Status status = co_await Connect();
    if (!status.ok()) {
      connection_->Close();
      co_return Fail(implicit_tls() ? "TLS connection failed: " : "Failed to connect to SMTP server: ", status);
    }
    gauges_.smtp_tls.Set(implicit_tls() ? 1 : 0);

    client_.emplace(*connection_, settings_.ehlo, deadline_);
    const char* failure = nullptr;  // the failed step's message, once one failed
    status = co_await client_->Hello();
    if (!status.ok()) failure = "Failed to send EHLO: ";
    if (!failure && settings_.tls == "starttls" && client_->HasExtension("STARTTLS")) {
      status = co_await client_->StartTls(Context(), server_name(), verify());
      if (!status.ok()) {
        failure = "STARTTLS failed: ";
      } else {
        gauges_.smtp_tls.Set(1);
      }
    }
    if (!failure) {
      WriteTlsFacts();
      for (int step = kAuth; step <= kFinishData; ++step) {
        if (step == kAuth && settings_.auth.username.empty()) continue;
        // PLAIN carries the password readable by anyone on the path: it goes
        // only inside TLS, or to a peer on this machine (local relays).
        if (step == kAuth && connection_->ssl() == nullptr && !connection_->PeerIsLoopback()) {
          status = Status::Error("unencrypted connection");
        } else {
          status = co_await Command(step);
        }
        if (!status.ok()) {
          failure = kCommandFailures[step];
          break;
        }
      }
    }

    if (failure) {
      Fail(failure, status);
    } else {
      gauges_.success.Set(1);
      gauges_.message_sent.Set(1);
      gauges_.duration_seconds.Set(Seconds(Clock::now() - start_));
    }
    // QUIT unless the session is broken, the greeting exchange failed or the
    // deadline or the caller ended a step; then the connection is closed.
    if (!connection_->aborted()) co_await client_->Quit();
    connection_->Close();
    co_return failure == nullptr;
  }

 private:
  // The commands after the greeting, in order, and their failure messages.
  enum { kAuth, kMail, kRcpt, kData, kFinishData };
  static constexpr const char* kCommandFailures[] = {"Authentication failed: ", "MAIL FROM failed: ",
                                                     "RCPT TO failed: ", "DATA failed: ",
                                                     "Failed to close data connection: "};

  asio::awaitable<Status> Command(int step) {
    switch (step) {
      case kAuth:
        return client_->AuthPlain(settings_.auth.username, settings_.auth.password);
      case kMail:
        return client_->Mail(settings_.mail_from);
      case kRcpt:
        return client_->Rcpt(settings_.mail_to);
      case kData:
        return client_->Data();
      default:
        return client_->FinishData(settings_.mail_from, settings_.mail_to);
    }
  }

  bool implicit_tls() const { return settings_.tls == "tls"; }
  bool verify() const { return !settings_.tls_config.insecure_skip_verify; }
  // A module whose TLS settings need a context of their own has it built
  // already; all others share the prober's two.
  asio::ssl::context& Context() {
    if (settings_.tls_config.client_context) return *settings_.tls_config.client_context;
    return verify() ? prober_.Verifying() : prober_.Insecure();
  }
  // The name sent as SNI and verified: the request's, the module's, or the
  // target's host.
  const std::string& server_name() const {
    if (!server_name_.empty()) return server_name_;
    if (!settings_.tls_config.server_name.empty()) return settings_.tls_config.server_name;
    return host_;
  }

  // "ip4" or "ip6" (exactly) restrict the lookup; anything else leaves it
  // as it is without the setting.
  AddressFamily PreferredFamily() const {
    if (settings_.ip_protocol == "ip4") return AddressFamily::kIPv4;
    if (settings_.ip_protocol == "ip6") return AddressFamily::kIPv6;
    return AddressFamily::kAny;
  }
  // Falling back is the rule unless the module says otherwise.
  bool fallback() const { return !settings_.ip_protocol_fallback_given || settings_.ip_protocol_fallback; }
  static AddressFamily Family(const ResolvedAddress& address) {
    return address.IsIPv4() ? AddressFamily::kIPv4 : AddressFamily::kIPv6;
  }

  bool Split(const std::string& target) {
    auto split = SplitHostPort(target);
    if (!split.ok()) return Fail("Failed to parse target address: ", split.status());
    host_ = std::move(split->host);
    port_ = std::move(split->port);
    return true;
  }

  // Decided on the target as written, before any lookup or connection.
  bool Allowed() const {
    const auto port = ParsePort(port_);
    return config::TargetAllowed(*settings_.allowed_targets, host_,
                                 port.ok() ? std::optional<std::uint16_t>(*port) : std::nullopt);
  }

  void WriteAddress(Clock::time_point lookup_start, const ResolvedAddress* first) {
    gauges_.dns_lookup_time_seconds.Set(Seconds(Clock::now() - lookup_start));
    if (first != nullptr) {
      gauges_.ip_protocol.Set(first->IsIPv4() ? 4 : 6);
      gauges_.ip_addr_hash.Set(static_cast<double>(Fnv1a32(first->bytes.data(), first->size)));
    }
  }

  void WriteTlsFacts() {
    const SSL* ssl = connection_->ssl();
    if (ssl == nullptr) return;
    const TlsFacts facts = ReadTlsFacts(ssl);
    gauges_.tls_version_info.WithLabelValues({std::to_string(facts.version)}).Set(1);
    if (!facts.fingerprint.empty()) {
      if (facts.not_after) gauges_.tls_cert_expire.Set(static_cast<double>(*facts.not_after));
      gauges_.tls_info.WithLabelValues({facts.fingerprint}).Set(1);
    }
  }

  // TCP (resolving the name again, the way a dialer given "host:port"
  // would, and trying its addresses in turn), then the implicit TLS
  // handshake when the mode asks for one.
  asio::awaitable<Status> Connect() {
    const Clock::time_point until = std::min(deadline_, Clock::now() + kConnectLimit);
    auto port = ParsePort(port_);
    if (!port.ok()) co_return Status::Error("dial tcp: " + port.status().message());
    Status connected;
    if (pinned_) {
      connected = co_await connection_->Connect(std::span(&*pinned_, 1), *port, until);
    } else {
      auto addresses = co_await prober_.resolver.Lookup(host_, until);
      if (!addresses.ok()) co_return Status::Error("dial tcp: " + addresses.status().message());
      connected = co_await connection_->Connect(*addresses, *port, until);
    }
    if (connected.ok() && implicit_tls()) {
      connected = co_await connection_->Handshake(Context(), server_name(), verify(), until);
    }
    co_return connected;
  }

  bool Fail(const char* what, const Status& status) {
    std::string message = what;
    message += status.message();
    LogLine(message);
    gauges_.success.Set(0);
    return false;
  }

  SharedState& prober_;
  Clock::time_point deadline_;
  const config::SMTPProbe& settings_;
  metrics::ProbeMetrics& gauges_;
  Clock::time_point start_{};
  std::string host_;
  std::string port_;
  std::string server_name_;  // the request's TLS server name, or empty
  // The one address the connection goes to when it is known before
  // connecting: the host as an IP literal, or the address a lookup
  // restricted to one family chose. Otherwise the connection resolves the
  // name again, as a dialer given "host:port" would, and tries each address.
  std::optional<ResolvedAddress> pinned_;
  std::optional<Connection> connection_;
  std::optional<SmtpClient> client_;
};

}  // namespace

Prober::Prober(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}

Prober::~Prober() = default;

asio::awaitable<bool> Prober::SmtpProbeInternal(Clock::time_point deadline, std::string target,
                                                const config::SMTPProbe& settings, metrics::ProbeMetrics& gauges,
                                                std::string server_name) {
  // Cancellation reaches every step as an error value; it must not turn
  // into an exception halfway through the clean-up.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool accepted = false;
  std::string internal_error;
  try {
    ProbeRun run(*impl_, deadline, settings, gauges, std::move(server_name));
    accepted = co_await run.Run(target);
  } catch (const std::exception& e) {
    internal_error = e.what();
  }
  if (!internal_error.empty()) {
    LogLine("Probe failed: " + internal_error);
    gauges.success.Set(0);
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return accepted;
}

Status Prober::AddTrustedCaFileForTesting(const std::string& pem_file) {
  boost::system::error_code ec;
  impl_->Verifying().load_verify_file(pem_file, ec);
  if (ec) return Status::Error("cannot load " + pem_file + ": " + ec.message());
  return Status::Ok();
}

Status Prober::SetNameServersForTesting(const std::string& servers_csv) {
  return impl_->resolver.SetServersForTesting(servers_csv);
}

void Prober::SetHostsFileForTesting(const std::string& path) { impl_->resolver.SetHostsFileForTesting(path); }

}  // namespace mailgauge::probe
