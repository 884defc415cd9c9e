#include "probe/probe.h"

#include <netdb.h>

#include <algorithm>
#include <exception>
#include <optional>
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
  if (getservbyname_r(text.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  }
  return Status::Error("lookup tcp/" + EscapeControls(text) + ": unknown port");
}

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

}  // namespace

struct Prober::Impl {
  explicit Impl(asio::any_io_executor executor_in)
      : executor(std::move(executor_in)),
        verifying(asio::ssl::context::tls_client),
        insecure(asio::ssl::context::tls_client) {
    boost::system::error_code ignored;
    verifying.set_default_verify_paths(ignored);
    verifying.set_verify_mode(asio::ssl::verify_peer, ignored);
    insecure.set_verify_mode(asio::ssl::verify_none, ignored);
  }

  asio::any_io_executor executor;  // kept for the owner; probes use their caller's
  Resolver resolver;
  asio::ssl::context verifying;
  asio::ssl::context insecure;
};

namespace {

// One probe from target to clean-up; lives in the probe's coroutine frame.
class ProbeRun {
 public:
  ProbeRun(Resolver& resolver, asio::ssl::context& verifying, asio::ssl::context& insecure,
           Clock::time_point deadline, const config::SMTPProbe& settings, metrics::ProbeMetrics& gauges)
      : resolver_(resolver),
        verifying_(verifying),
        insecure_(insecure),
        deadline_(deadline),
        settings_(settings),
        gauges_(gauges) {}

  asio::awaitable<bool> Run(const std::string& target) {
    const Clock::time_point start = Clock::now();
    auto split = SplitHostPort(target);
    if (!split.ok()) co_return Fail("Failed to parse target address: " + split.status().message());
    const std::string host = split->host;

    const Clock::time_point lookup_start = Clock::now();
    auto addresses = co_await resolver_.Lookup(host, deadline_);
    if (!addresses.ok()) co_return Fail("DNS lookup failed: " + addresses.status().message());
    gauges_.dns_lookup_time_seconds.Set(Seconds(Clock::now() - lookup_start));
    if (!addresses->empty()) {
      const ResolvedAddress& first = addresses->front();
      gauges_.ip_protocol.Set(first.IsIPv4() ? 4 : 6);
      gauges_.ip_addr_hash.Set(static_cast<double>(Fnv1a32(first.bytes.data(), first.size)));
    }

    const bool implicit_tls = settings_.tls == "tls";
    const bool verify = !settings_.tls_config.insecure_skip_verify;
    const auto executor = co_await asio::this_coro::executor;
    connection_.emplace(executor, deadline_);
    const Clock::time_point connect_until = std::min(deadline_, Clock::now() + kConnectLimit);
    Status connected = co_await Dial(host, split->port, connect_until);
    if (connected.ok() && implicit_tls) {
      connected = co_await connection_->Handshake(Context(verify), host, verify, connect_until);
    }
    if (!connected.ok()) {
      connection_->Close();
      co_return Fail((implicit_tls ? "TLS connection failed: " : "Failed to connect to SMTP server: ") +
                     connected.message());
    }
    gauges_.smtp_tls.Set(implicit_tls ? 1 : 0);

    client_.emplace(*connection_, settings_.ehlo, deadline_);
    if (Status s = co_await client_->Hello(); !s.ok()) co_return co_await Abandon("Failed to send EHLO: ", s);

    if (settings_.tls == "starttls" && client_->HasExtension("STARTTLS")) {
      if (Status s = co_await client_->StartTls(Context(verify), host, verify); !s.ok()) {
        co_return co_await Abandon("STARTTLS failed: ", s);
      }
      gauges_.smtp_tls.Set(1);
    }

    if (const SSL* ssl = connection_->ssl()) {
      const TlsFacts facts = ReadTlsFacts(ssl);
      gauges_.tls_version_info.WithLabelValues({std::to_string(facts.version)}).Set(1);
      if (!facts.fingerprint.empty()) {
        if (facts.not_after) gauges_.tls_cert_expire.Set(static_cast<double>(*facts.not_after));
        gauges_.tls_info.WithLabelValues({facts.fingerprint}).Set(1);
      }
    }

    if (!settings_.auth.username.empty()) {
      if (Status s = co_await client_->AuthPlain(settings_.auth.username, settings_.auth.password); !s.ok()) {
        co_return co_await Abandon("Authentication failed: ", s);
      }
    }
    if (Status s = co_await client_->Mail(settings_.mail_from); !s.ok()) {
      co_return co_await Abandon("MAIL FROM failed: ", s);
    }
    if (Status s = co_await client_->Rcpt(settings_.mail_to); !s.ok()) {
      co_return co_await Abandon("RCPT TO failed: ", s);
    }
    if (Status s = co_await client_->Data(); !s.ok()) co_return co_await Abandon("DATA failed: ", s);
    // The text is only buffered here; it goes out with its terminator below.
    const std::string encoded = smtp::EncodeData(smtp::TestMessage(settings_.mail_from, settings_.mail_to));
    if (Status s = co_await client_->FinishData(encoded); !s.ok()) {
      co_return co_await Abandon("Failed to close data connection: ", s);
    }

    gauges_.success.Set(1);
    gauges_.message_sent.Set(1);
    gauges_.duration_seconds.Set(Seconds(Clock::now() - start));
    co_await CleanUp();
    co_return true;
  }

 private:
  // Opens the TCP connection the way a dialer given "host:port" would:
  // the port parsed, the name resolved again, its addresses tried in turn.
  asio::awaitable<Status> Dial(const std::string& host, const std::string& port_text, Clock::time_point until) {
    auto port = ParsePort(port_text);
    if (!port.ok()) co_return Status::Error("dial tcp: " + port.status().message());
    auto addresses = co_await resolver_.Lookup(host, until);
    if (!addresses.ok()) co_return Status::Error("dial tcp: " + addresses.status().message());
    co_return co_await connection_->Connect(*addresses, *port, until);
  }

  asio::ssl::context& Context(bool verify) { return verify ? verifying_ : insecure_; }

  bool Fail(const std::string& message) {
    LogLine(message);
    gauges_.success.Set(0);
    return false;
  }

  asio::awaitable<bool> Abandon(const char* what, const Status& status) {
    Fail(what + status.message());
    co_await CleanUp();
    co_return false;
  }

  // QUIT unless the session is broken, the greeting exchange failed or the
  // deadline or the caller ended a step; then the connection is closed.
  asio::awaitable<void> CleanUp() {
    if (client_ && !connection_->aborted()) co_await client_->Quit();
    connection_->Close();
  }

  Resolver& resolver_;
  asio::ssl::context& verifying_;
  asio::ssl::context& insecure_;
  Clock::time_point deadline_;
  const config::SMTPProbe& settings_;
  metrics::ProbeMetrics& gauges_;
  std::optional<Connection> connection_;
  std::optional<SmtpClient> client_;
};

}  // namespace

Prober::Prober(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(std::move(executor))) {}

Prober::~Prober() = default;

asio::awaitable<bool> Prober::SmtpProbeInternal(Clock::time_point deadline, std::string target,
                                                config::SMTPProbe settings, metrics::ProbeMetrics& gauges) {
  // Cancellation reaches every step as an error value; it must not turn
  // into an exception halfway through the clean-up.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  bool accepted = false;
  std::string internal_error;
  try {
    ProbeRun run(impl_->resolver, impl_->verifying, impl_->insecure, deadline, settings, gauges);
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
  impl_->verifying.load_verify_file(pem_file, ec);
  if (ec) return Status::Error("cannot load " + pem_file + ": " + ec.message());
  return Status::Ok();
}

Status Prober::SetNameServersForTesting(const std::string& servers_csv) {
  return impl_->resolver.SetServersForTesting(servers_csv);
}

void Prober::SetHostsFileForTesting(const std::string& path) { impl_->resolver.SetHostsFileForTesting(path); }

}  // namespace mailgauge::probe
