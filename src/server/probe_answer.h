// The two forms of a "/probe" answer: the gauges in the format the request
// negotiates, or, with debug=true, the transcript and the gauges as plain
// text.
#pragma once

#include <memory>
#include <string_view>

#include "config/config.h"
#include "http/message.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"

namespace mailgauge::server {

// An encoded exposition as the HTTP answer; empty headers are left out.
http::Response FromExposition(metrics::ExpositionAnswer answer);

// The registry's families in the format the request negotiates.
http::Response ExposedAnswer(const metrics::Registry& registry, const http::Request& request);

// "Probe of <target> with module <module>:", the transcript, then
// "Metrics:" and the gauges in the text format.
http::Response DebugTextAnswer(const http::Request& request, std::string_view transcript,
                               const metrics::Registry& registry);

// The answer of a prober that hands back one report (the IMAP and domain
// probes): `Gauges` made with `step_metrics` and written from `report`,
// then, with `debug`, after the report's transcript. The settings
// `snapshot` is let go once the gauges are written: encoding the answer
// needs none of it.
template <class Gauges, class Report>
http::Response ReportAnswer(const Report& report, bool step_metrics, bool debug,
                            std::shared_ptr<const config::Config> snapshot, const http::Request& request) {
  Gauges gauges(step_metrics);
  gauges.Write(report);
  metrics::Registry registry;
  (void)gauges.RegisterInto(registry);  // a fresh registry: cannot fail
  snapshot.reset();
  if (!debug) return ExposedAnswer(registry, request);
  return DebugTextAnswer(request, report.transcript, registry);
}

}  // namespace mailgauge::server
