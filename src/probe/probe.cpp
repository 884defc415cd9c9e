#include "probe/probe.h"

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
#include "probe/ip_family.h"
#include "probe/observers.h"
#include "probe/resolver.h"
#include "probe/services.h"
#include "probe/shared_state.h"
#include "probe/target.h"
#include "smtp/commands.h"
#include "util/host_port.h"
#include "util/quote.h"

namespace mailgauge::probe {
namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kConnectLimit{30};

}  // namespace

namespace detail {

// The port of a target: a decimal number up to 65535 (empty means 0, which
// no server listens on) or a service name from the services database, as
// read at start-up.
Result<std::uint16_t> ParsePort(const std::string& text, const ServiceTable& services) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    for (const char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return Status::Error("address " + text + ": invalid port");
    }
    return static_cast<std::uint16_t>(value);
  }
  if (const std::optional<std::uint16_t> port = services.Find(text)) return *port;
  return Status::Error("lookup tcp/" + util::EscapeForLog(text) + ": unknown port");
}

// A target that does not split: "address <target>: <why>", the target
// escaped (it comes from the request); just the reason for an empty one.
Status TargetError(std::string_view target, const Status& why) {
  if (target.empty()) return why;
  return Status::Error(why.kind(), "address " + util::EscapeForLog(target) + ": " + why.message());
}

}  // namespace detail

namespace {

using detail::ParsePort;
using detail::SharedState;
using detail::TargetError;

// One probe from target to clean-up; lives in the probe's coroutine frame.
// It runs the steps in order and reports each as events to its one list of
// observers, which it hands to the SMTP client too: the built-in ones (the
// gauges and the failure line) always, a caller's own after them. Success
// and duration are decided here, once, when the connection is closed.
class ProbeSession {
 public:
  ProbeSession(SharedState& prober, Clock::time_point deadline, const config::SMTPProbe& settings,
               BuiltInObservers& built_in, const std::string& requested_server_name,
               std::span<ProbeObserver* const> extra, std::function<Status(SSL*)> prepare_tls,
               std::string_view message)
      : prober_(prober),
        deadline_(deadline),
        settings_(settings),
        requested_server_name_(requested_server_name),
        quit_step_(QuitStep(settings.quit_after)),
        observers_(built_in, extra),
        prepare_tls_(std::move(prepare_tls)),
        message_(message) {}

  // The probe runs as Dialogue, then End; the caller awaits each in turn, so
  // that only one frame of the session's own is held while a slow server has
  // not greeted yet.

  // QUIT unless the session is broken, the greeting exchange failed or the
  // deadline or the caller ended a step; then the connection is closed and
  // the outcome decided.
  asio::awaitable<void> End() {
    if (connection_) {
      if (greeted_ && connection_->usable() && !connection_->aborted()) {
        Start(Step::kQuit);
        co_await client_->Quit();
      }
      connection_->Close();
    }
    Finish();
  }

  // An unexpected exception ended the probe during the current step.
  void Abort(const std::string& what) {
    if (connection_) connection_->Close();
    if (!finished_) {
      Fail(current_, Status::Error("internal error: " + what));
      Finish();
    }
  }

  bool succeeded() const { return !failed_; }

 private:
  // The commands after the greeting, in the order they run; `applies` says
  // whether the settings ask for the step at all.
  struct Command {
    Step step;
    bool (*applies)(const config::SMTPProbe&);
    asio::awaitable<Status> (ProbeSession::*run)();
  };
  static const Command kCommands[5];

  asio::awaitable<Status> Auth() {
    // PLAIN and LOGIN carry the password readable by anyone on the path: it goes
    // only inside TLS, or to a peer on this machine (local relays).
    if (connection_->ssl() == nullptr && !connection_->PeerIsLoopback()) {
      co_return Status::Error(Status::Kind::kInvalidArgument, "unencrypted connection");
    }
    if (settings_.auth.mechanism == config::AuthMechanism::kLogin) {
      co_return co_await client_->AuthLogin(settings_.auth.username, settings_.auth.password);
    }
    co_return co_await client_->AuthPlain(settings_.auth.username, settings_.auth.password);
  }
  asio::awaitable<Status> Mail() { return client_->Mail(settings_.mail_from); }
  asio::awaitable<Status> Rcpt() { return client_->Rcpt(settings_.mail_to); }
  asio::awaitable<Status> Data() { return client_->Data(); }
  asio::awaitable<Status> EndData() { return client_->FinishData(settings_.mail_from, settings_.mail_to, message_); }

 public:
  // Every step up to the last command; returns at the first failure. Its
  // frame lives as long as the dialogue, so the work that needs no waiting
  // is done in plain member functions: what they keep on their stack is
  // gone when they return.
  asio::awaitable<void> Dialogue(const std::string& target) {
    start_ = Clock::now();
    if (!Split(target) || !ServerNameAdmitted()) co_return;
    if (settings_.allowed_targets) {
      Start(Step::kAllowed);
      if (!Allowed()) {
        co_return Fail(Step::kAllowed,
                       Status::Error(Status::Kind::kInvalidArgument,
                                     util::EscapeForLog(target) + " matches no entry of allowed_targets"));
      }
    }

    Start(Step::kResolve);
    const Clock::time_point lookup_start = Clock::now();
    const AddressFamily preferred = FamilyOf(settings_.ip_protocol);
    // An IP literal is its own answer: no lookup, no resolver frame.
    pinned_ = ParseIpLiteral(host_);
    if (pinned_) {
      if (!fallback() && !OfFamily(*pinned_, preferred)) {
        co_return Fail(Step::kResolve, NoAddressOf(host_, preferred));
      }
      Emit(Resolved{std::span(&*pinned_, 1), Clock::now() - lookup_start});
    } else if (preferred == AddressFamily::kAny) {
      Result<std::vector<ResolvedAddress>> looked_up = co_await prober_.resolver.Lookup(host_, deadline_);
      if (!looked_up.ok()) co_return Fail(Step::kResolve, looked_up.status());
      Emit(Resolved{*looked_up, Clock::now() - lookup_start});
    } else {
      // One family first, the other only when allowed and the first has
      // no address; the connection then goes to the address the gauges
      // describe, not to a second lookup's.
      Result<std::vector<ResolvedAddress>> looked_up = co_await prober_.resolver.Lookup(host_, deadline_, preferred);
      if (!looked_up.ok() && fallback()) {
        looked_up = co_await prober_.resolver.Lookup(host_, deadline_, OtherFamily(preferred));
      }
      if (!looked_up.ok()) co_return Fail(Step::kResolve, looked_up.status());
      pinned_ = looked_up->front();  // a lookup that succeeds has an address
      Emit(Resolved{*looked_up, Clock::now() - lookup_start});
    }

    Start(Step::kConnect);
    connection_.emplace(co_await asio::this_coro::executor, deadline_);
    if (prepare_tls_) connection_->SetTlsPreparer(prepare_tls_);
    // One limit covers the connection and the implicit TLS handshake.
    const Clock::time_point until = std::min(deadline_, Clock::now() + kConnectLimit);
    Status status = co_await Connect(until);
    if (!status.ok()) {
      connection_->Close();
      co_return Fail(Step::kConnect, status, implicit_tls() ? Step::kTls : Step::kConnect);
    }
    if (implicit_tls()) {
      Start(Step::kTls);
      status = co_await connection_->Handshake(Context(), server_name(), verify(), until);
      if (!status.ok()) {
        connection_->Close();
        co_return Fail(Step::kTls, status);
      }
      Emit(TlsEstablished{Step::kTls, connection_->ssl()});
    }

    client_.emplace(*connection_, observers_, deadline_);
    if (quit_step_ == Step::kConnect) {
      // The connection was the question. The QUIT waits for the greeting,
      // as a polite client does, whatever the greeting says.
      Start(Step::kGreeting);
      co_await client_->Greeting();
      greeted_ = true;
      co_return;
    }
    // A name with CR or LF would smuggle in a command: it fails before the
    // greeting is read, and the session never starts (no QUIT either).
    if (Status valid = smtp::CheckLine(settings_.ehlo); !valid.ok()) {
      Start(Step::kEhlo);
      co_return Fail(Step::kEhlo, valid);
    }
    Start(Step::kGreeting);
    if (status = co_await client_->Greeting(); !status.ok()) co_return Fail(Step::kGreeting, status);
    Start(Step::kEhlo);
    if (status = co_await client_->Hello(settings_.ehlo); !status.ok()) co_return Fail(Step::kEhlo, status);
    greeted_ = true;

    if (Past(Step::kStartTls)) co_return;

    const Command* next = std::begin(kCommands);
    while (next != std::end(kCommands) && !next->applies(settings_)) ++next;
    if (settings_.tls == config::TlsMode::kStartTls && client_->HasExtension("STARTTLS")) {
      Start(Step::kStartTls);
      if (status = co_await client_->StartTls(Context(), server_name(), verify()); !status.ok()) {
        co_return Fail(Step::kStartTls, status);
      }
      Emit(TlsEstablished{Step::kStartTls, connection_->ssl()});
      // QUIT may follow the handshake at once; no second greeting is needed.
      if (quit_step_ == Step::kStartTls) co_return;
      if (!ReadyToGreetAgain(next->step)) co_return;
      // The greeting over TLS; its failure is reported by the step that
      // needed it.
      greeted_ = false;
      Start(Step::kEhlo);
      if (status = co_await client_->Hello(settings_.ehlo); !status.ok()) {
        co_return Fail(Step::kEhlo, status, next->step);
      }
      greeted_ = true;
    }

    for (; next != std::end(kCommands); ++next) {
      if (Past(next->step)) co_return;
      if (!next->applies(settings_)) continue;
      Start(next->step);
      if (status = co_await (this->*next->run)(); !status.ok()) co_return Fail(next->step, status);
    }
    message_sent_ = true;
  }

 private:
  // quit_after as the step after which the probe ends.
  static std::optional<Step> QuitStep(config::QuitAfter after) {
    switch (after) {
      case config::QuitAfter::kConnect:
        return Step::kConnect;
      case config::QuitAfter::kEhlo:
        return Step::kEhlo;
      case config::QuitAfter::kStartTls:
        return Step::kStartTls;
      case config::QuitAfter::kAuth:
        return Step::kAuth;
      case config::QuitAfter::kMail:
        return Step::kMail;
      case config::QuitAfter::kRcpt:
        return Step::kRcpt;
      case config::QuitAfter::kNever:
        break;
    }
    return std::nullopt;
  }
  // True when `step` comes after the one the probe is to end with: every
  // step up to that one has passed (or did not apply), and QUIT follows.
  bool Past(Step step) const { return quit_step_ && step > *quit_step_; }

  bool implicit_tls() const { return settings_.tls == config::TlsMode::kTls; }
  bool verify() const { return !settings_.tls_config.insecure_skip_verify; }
  asio::ssl::context& Context() { return prober_.ContextFor(settings_.tls_config); }
  // The name sent as SNI and verified: the module's, the request's (where
  // the module allows one), or the target's host.
  const std::string& server_name() const {
    if (!settings_.tls_config.server_name.empty()) return settings_.tls_config.server_name;
    if (!requested_server_name_.empty()) return requested_server_name_;
    return host_;
  }

  bool fallback() const { return config::FallsBack(settings_); }

  template <class Event>
  void Emit(const Event& event) {
    observers_.Emit(event);
  }

  void Start(Step step) {
    current_ = step;
    Emit(StepStarted{step, Clock::now()});
  }

  void Fail(Step step, const Status& status) { Fail(step, status, step); }
  void Fail(Step step, const Status& status, Step reported_as) {
    failed_ = true;
    Emit(StepFailed{step, reported_as, status});
  }

  void Finish() {
    finished_ = true;
    Emit(Finished{!failed_, Clock::now() - start_, !failed_ && message_sent_});
  }

  bool Split(const std::string& target) {
    Start(Step::kTarget);
    const auto split = util::SplitHostPort(target);
    if (!split.ok()) {
      Fail(Step::kTarget, TargetError(target, split.status()));
      return false;
    }
    host_.assign(split->host);
    port_.assign(split->port);
    return true;
  }

  // The name the certificate must carry decides who receives the
  // credentials: a request may choose it only where the module says so.
  bool ServerNameAdmitted() {
    if (requested_server_name_.empty() || settings_.tls_config.allow_hostname_override) return true;
    Start(Step::kServerName);
    Fail(Step::kServerName, Status::Error(Status::Kind::kInvalidArgument,
                                          "the module does not set tls_config.allow_hostname_override"));
    return false;
  }

  // The greeting repeated after STARTTLS opens the command `next`, after
  // that command's own check: a sender with CR or LF is the sender's
  // failure, found before anything is sent.
  bool ReadyToGreetAgain(Step next) {
    if (next != Step::kMail) return true;
    const Status valid = smtp::CheckLine(settings_.mail_from);
    if (valid.ok()) return true;
    Start(Step::kMail);
    Fail(Step::kMail, valid);
    return false;
  }

  // Decided on the target as written, before any lookup or connection.
  bool Allowed() const {
    const auto port = ParsePort(port_, prober_.services);
    return config::TargetAllowed(*settings_.allowed_targets, host_,
                                 port.ok() ? std::optional<std::uint16_t>(*port) : std::nullopt);
  }

  // TCP to the pinned address, or else resolving the name again, the way a
  // dialer given "host:port" would, and trying its addresses in turn.
  asio::awaitable<Status> Connect(Clock::time_point until) {
    auto port = ParsePort(port_, prober_.services);
    if (!port.ok()) {
      co_return Status::Error(Status::Kind::kInvalidArgument, "dial tcp: " + port.status().message());
    }
    if (pinned_) co_return co_await connection_->Connect(std::span(&*pinned_, 1), *port, until);
    auto addresses = co_await prober_.resolver.Lookup(host_, until);
    if (!addresses.ok()) {
      co_return Status::Error(addresses.status().kind(), "dial tcp: " + addresses.status().message());
    }
    co_return co_await connection_->Connect(*addresses, *port, until);
  }

  SharedState& prober_;
  Clock::time_point deadline_;
  const config::SMTPProbe& settings_;
  const std::string& requested_server_name_;  // the request's TLS server name, or empty
  std::optional<Step> quit_step_;  // the step after which QUIT follows (quit_after)
  ProbeObservers observers_;
  std::function<Status(SSL*)> prepare_tls_;  // the caller's set-up of TLS sessions, or empty
  std::string_view message_;  // sent in place of the test message when not empty
  Clock::time_point start_{};
  Step current_ = Step::kTarget;
  bool failed_ = false;
  bool finished_ = false;
  bool message_sent_ = false;  // the last command, the end of the message text, passed
  bool greeted_ = false;  // the greeting exchange on the current connection succeeded
  std::string host_;
  std::string port_;
  // The one address the connection goes to when it is known before
  // connecting: the host as an IP literal, or the address a lookup
  // restricted to one family chose. Otherwise the connection resolves the
  // name again, as a dialer given "host:port" would, and tries each address.
  std::optional<ResolvedAddress> pinned_;
  std::optional<Connection> connection_;
  std::optional<SmtpClient> client_;
};

const ProbeSession::Command ProbeSession::kCommands[5] = {
    {Step::kAuth, [](const config::SMTPProbe& s) { return !s.auth.username.empty(); }, &ProbeSession::Auth},
    {Step::kMail, [](const config::SMTPProbe&) { return true; }, &ProbeSession::Mail},
    {Step::kRcpt, [](const config::SMTPProbe&) { return true; }, &ProbeSession::Rcpt},
    {Step::kData, [](const config::SMTPProbe&) { return true; }, &ProbeSession::Data},
    {Step::kEndData, [](const config::SMTPProbe&) { return true; }, &ProbeSession::EndData},
};

}  // namespace

Prober::Prober() : impl_(std::make_unique<Impl>()) {}

Prober::~Prober() = default;

asio::awaitable<bool> Prober::SmtpProbeInternal(Clock::time_point deadline, std::string target,
                                                const config::SMTPProbe& settings, BuiltInObservers& built_in,
                                                std::string requested_server_name,
                                                std::span<ProbeObserver* const> observers,
                                                std::function<Status(SSL*)> prepare_tls,
                                                std::string_view message) {
  // Cancellation reaches every step as an error value; it must not turn
  // into an exception halfway through the clean-up.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  // The session refers to the parameters, which live in this frame.
  ProbeSession session(*impl_, deadline, settings, built_in, requested_server_name, observers,
                       std::move(prepare_tls), message);
  try {
    co_await session.Dialogue(target);
    co_await session.End();
  } catch (const std::exception& e) {
    session.Abort(e.what());
  }
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return session.succeeded();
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
