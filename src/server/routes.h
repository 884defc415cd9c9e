// The handlers behind the server's routes. Each returns an http::Handler that
// answers one request; none keeps state between requests except what it was
// built with, which is fixed at set-up.
//
// Thread safety: every handler may run on any number of connections at once.
// The probe handler builds a fresh set of probe gauges per request, so
// overlapping probes never see each other's values.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/route_settings.h"
#include "http/message.h"
#include "metrics/exposition.h"
#include "pages/landing_page.h"
#include "probe/probe.h"

namespace mailgauge::server {

// The process registry's metrics (the exporter's own, and those its
// services register), format and coding negotiated from Accept and
// Accept-Encoding. `answers` must outlive the handler.
http::Handler MetricsHandler(const metrics::CachedExposition& answers);

// "/probe": reads `target` and `module` ("default" when empty) from the
// query. An unknown module raises smtp_module_unknown_total, logs a warning
// and answers 400 "Unknown module <quoted name>\n". Otherwise it runs one
// probe under the module's timeout (10s when not positive) and answers the
// twelve probe gauges. When the client goes away the listener cancels the
// handler, which stops the probe. A request with the header
// X-Prometheus-Scrape-Timeout-Seconds gets the shorter of that deadline and
// ScrapeTimeLimit's. A `hostname` parameter asks for the TLS server name of
// the probe; only a module with tls_config.allow_hostname_override accepts
// it (and its own server_name still wins), any other fails the probe.
// A module with `prober: domain` takes the target as a mail domain and
// answers the domain probe's gauges instead (server/domain_route.h); one
// with `prober: imap` probes an IMAP server and answers its gauges
// (server/imap_route.h).
http::Handler ProbeHandler(config::SafeConfig& store, probe::Prober& prober);

// The probe deadline for a module's timeout: `timeout` when positive, else
// 10 seconds.
std::chrono::nanoseconds ProbeTimeout(std::chrono::nanoseconds timeout);

// The time a scrape leaves its probe, from the value of the header
// X-Prometheus-Scrape-Timeout-Seconds (Prometheus's scrape_timeout in
// seconds, "10" or "2.5"): half a second less, so the answer arrives before
// the scraper gives up, but never under kMinScrapeTimeLimit. Nothing for an
// empty value or one that is not a positive number: such a header is
// ignored.
inline constexpr std::chrono::milliseconds kScrapeTimeOffset{500};
inline constexpr std::chrono::milliseconds kMinScrapeTimeLimit{500};
std::optional<std::chrono::nanoseconds> ScrapeTimeLimit(std::string_view header_value);

// "/healthz": the JSON health answer for any method; a failed write is logged.
http::Handler HealthzHandler(std::string name);

// "/config": the configuration page of the store's current record, and the
// round-trip routes, which must outlive the handler.
http::Handler ConfigHandler(config::SafeConfig& store, const config::RouteSettings& routes);

// "/": the landing page for exactly "/", the 404 answer for anything else.
http::Handler LandingHandler(std::shared_ptr<const pages::LandingPageHandler> page);

// "/favicon.ico": the icon, for any method.
http::Handler FaviconHandler();

}  // namespace mailgauge::server
