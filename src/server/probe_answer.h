// The two forms of a "/probe" answer: the gauges in the format the request
// negotiates, or, with debug=true, the transcript and the gauges as plain
// text.
#pragma once

#include <string_view>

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

}  // namespace mailgauge::server
