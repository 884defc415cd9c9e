// What all probes of one Prober share for the life of the process: the
// resolver, the services table and the two shared TLS client contexts.
// Each probe kind (SMTP, IMAP) reaches it as the Prober's Impl.
//
// Thread safety: any thread; the contexts are made once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "config/config.h"
#include "probe/probe.h"
#include "probe/resolver.h"
#include "probe/services.h"
#include "util/status.h"

namespace mailgauge::probe {

namespace detail {

// What all probes share: the resolver and the two TLS client contexts.
// Each context is made by the first probe that needs it: making one starts
// OpenSSL, whose code and tables an exporter that probes only plain text
// never needs to hold in memory, and the verifying one loads the system's
// trust store.
struct SharedState {
  // The services database is read here, at start-up, never during a probe.
  SharedState() : services(SystemServices()) {}

  boost::asio::ssl::context& Verifying() {
    std::call_once(verifying_once, [this] {
      boost::system::error_code ignored;
      verifying.emplace(boost::asio::ssl::context::tls_client);
      verifying->set_verify_mode(boost::asio::ssl::verify_peer, ignored);
      verifying->set_default_verify_paths(ignored);
    });
    return *verifying;
  }

  boost::asio::ssl::context& Insecure() {
    std::call_once(insecure_once, [this] {
      boost::system::error_code ignored;
      insecure.emplace(boost::asio::ssl::context::tls_client);
      insecure->set_verify_mode(boost::asio::ssl::verify_none, ignored);
    });
    return *insecure;
  }

  // The context for a TLS session with these settings: the module's own,
  // built already where its settings need one, else one of the shared two.
  boost::asio::ssl::context& ContextFor(const config::TLSSettings& tls) {
    if (tls.client_context) return *tls.client_context;
    return tls.insecure_skip_verify ? Insecure() : Verifying();
  }

  Resolver resolver;
  const ServiceTable& services;

 private:
  std::once_flag verifying_once;
  std::once_flag insecure_once;
  std::optional<boost::asio::ssl::context> verifying;
  std::optional<boost::asio::ssl::context> insecure;
};

// The port of a target: a decimal number up to 65535 (empty means 0, which
// no server listens on) or a service name from the services database, as
// read at start-up.
Result<std::uint16_t> ParsePort(const std::string& text, const ServiceTable& services);

// A target that does not split: "address <target>: <why>", the target
// escaped (it comes from the request); just the reason for an empty one.
Status TargetError(std::string_view target, const Status& why);

}  // namespace detail

struct Prober::Impl : detail::SharedState {};

}  // namespace mailgauge::probe
