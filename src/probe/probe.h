// The SMTP probe: one complete SMTP conversation per probe request.
// Prober::SmtpProbeInternal is the probe's entry point; nothing else starts one.
//
// A Prober holds what probes share for the life of the process (the
// asynchronous resolver's configuration and the two TLS client contexts,
// verifying and not; the system's trust store is loaded once, by the first
// probe that verifies a certificate, so an exporter that never does so never
// holds it) and runs any number of probes at once, each as a coroutine;
// nothing here blocks a thread except that one load. A probe creates its
// socket and timer on the awaiting coroutine's executor, so running the
// caller on one thread (or a strand) serialises everything a probe does.
//
// Thread safety: SmtpProbeInternal may be called concurrently from any
// thread. The ForTesting members must be called before the first probe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "probe/events.h"
#include "probe/imap_report.h"
#include "probe/observers.h"
#include "util/status.h"

namespace mailgauge::probe {

class Prober {
 public:
  Prober();
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Probes `target` ("host:port", IPv6 hosts in brackets) with `settings`,
  // reporting every step as it happens to `built_in` (which write the
  // probe's gauges, success and duration, the whole probe's including its
  // QUIT, too, and its failure line) and then to `observers`, and returns
  // true exactly when the server accepted the test message. Both must stay
  // valid until the probe is over; a set of built-in observers serves one
  // probe at a time. Every
  // network step ends by `deadline`; when the awaiting coroutine is
  // cancelled (the HTTP client went away) the
  // probe stops at its current step too, takes that step's failure path and
  // closes the connection without QUIT. A failure writes one line
  // "YYYY/MM/DD HH:MM:SS <message>" to standard error; the connection is
  // closed on every way out. A user name is sent with its password only
  // inside TLS or to a loopback peer; over plain text to any other peer
  // the authentication step fails with "unencrypted connection" before
  // AUTH is sent. A target that the settings' allowed_targets do not admit
  // fails before any lookup or connection. Never throws. The awaiting coroutine's
  // throw_if_cancelled setting is the same afterwards as before.
  // `settings` (a large record) is not copied: it must stay valid until the
  // probe has finished, as a module copy in the awaiting frame does.
  // `message`, when not empty, is sent after DATA in place of the fixed
  // test message (the round trip's own); it must stay valid as well.
  //
  // The TLS server name (sent as SNI and verified) is the settings'
  // tls_config.server_name when not empty, else `requested_server_name`
  // (a request's own choice) when not empty, else the target's host; a
  // final dot is left out. A requested name decides who receives the
  // module's credentials, so it is refused unless the settings set
  // tls_config.allow_hostname_override: the probe then fails before any
  // lookup or connection ("Hostname parameter refused: ..."). A module with preferred_ip_protocol "ip4" or
  // "ip6" looks up that family only, the other one when that yields no
  // address and ip_protocol_fallback is not false, and connects to the first
  // address found, which the address gauges describe.
  //
  // `prepare_tls`, when given, sets up each TLS session of the probe before
  // its handshake (Connection::SetTlsPreparer): the mail-domain probe hands
  // DANE records over this way.
  boost::asio::awaitable<bool> SmtpProbeInternal(std::chrono::steady_clock::time_point deadline,
                                                 std::string target, const config::SMTPProbe& settings,
                                                 BuiltInObservers& built_in,
                                                 std::string requested_server_name = {},
                                                 std::span<ProbeObserver* const> observers = {},
                                                 std::function<Status(SSL*)> prepare_tls = {},
                                                 std::string_view message = {});

  // The IMAP probe of a module with `prober: imap`: looks `target`
  // ("host:port") up, connects (plain, implicit TLS or STARTTLS), learns
  // the capabilities, logs in, selects the mailbox and logs out, all by
  // `deadline`. Success is a selected mailbox; LOGOUT comes after the
  // outcome, as QUIT does for SMTP. The allow-list, the request's TLS server
  // name and the clear-text rule for the password are those of the SMTP
  // probe. A failure writes one line to standard error ("IMAP <step>
  // failed: <why>", or the SMTP probe's line for a refused target or
  // server name). With `transcript`, the report holds the conversation,
  // the login redacted. Never throws; `settings` must stay valid until the
  // probe is over.
  boost::asio::awaitable<ImapProbeReport> ImapProbeInternal(std::chrono::steady_clock::time_point deadline,
                                                            std::string target,
                                                            const config::ImapProbeSettings& settings,
                                                            std::string requested_server_name, bool transcript);

  // Test hooks: trust this CA (PEM file) in addition to the system's store;
  // send DNS queries to these servers ("127.0.0.1:5353"); read this hosts
  // file instead of the system's.
  Status AddTrustedCaFileForTesting(const std::string& pem_file);
  Status SetNameServersForTesting(const std::string& servers_csv);
  void SetHostsFileForTesting(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mailgauge::probe
