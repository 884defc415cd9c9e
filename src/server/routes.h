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
#include <string>

#include "config/config.h"
#include "http/message.h"
#include "pages/landing_page.h"
#include "probe/probe.h"

namespace mailgauge::server {

// The exporter's own metrics, format and coding negotiated from Accept and
// Accept-Encoding.
http::Handler MetricsHandler();

// "/probe": reads `target` and `module` ("default" when empty) from the
// query. An unknown module raises smtp_module_unknown_total, logs a warning
// and answers 400 "Unknown module <quoted name>\n". Otherwise it runs one
// probe under the module's timeout (10s when not positive) and answers the
// twelve probe gauges. When the client goes away the listener cancels the
// handler, which stops the probe.
http::Handler ProbeHandler(config::SafeConfig& store, probe::Prober& prober);

// The probe deadline for a module's timeout: `timeout` when positive, else
// 10 seconds.
std::chrono::nanoseconds ProbeTimeout(std::chrono::nanoseconds timeout);

// "/healthz": the JSON health answer for any method; a failed write is logged.
http::Handler HealthzHandler(std::string name);

// "/config": the configuration page, rendered under the store's read lock.
http::Handler ConfigHandler(config::SafeConfig& store);

// "/": the landing page for exactly "/", the 404 answer for anything else.
http::Handler LandingHandler(std::shared_ptr<const pages::LandingPageHandler> page);

// "/favicon.ico": the icon, for any method.
http::Handler FaviconHandler();

}  // namespace mailgauge::server
