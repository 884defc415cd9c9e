/*
 * Turns a registry of gauges into an HTTP response, either encoded as the request's Accept headers
 * ask or as readable text behind a probe's transcript. Both forms read the registry only after the
 * probe has filled it.
 */
#include "server/probe_answer.h"

#include <string>
#include <utility>

#include "metrics/exposition.h"
#include "metrics/text_format.h"
#include "pages/content_types.h"
#include "server/query.h"
#include "util/quote.h"

namespace mailgauge::server {

http::Response FromExposition(metrics::ExpositionAnswer answer) {
  http::Response response;
  response.status = answer.status;
  for (auto& [name, value] : answer.headers) {
    if (!value.empty()) response.headers.emplace_back(std::move(name), std::move(value));
  }
  response.body = std::move(answer.body);
  return response;
}

http::Response ExposedAnswer(const metrics::Registry& registry, const http::Request& request) {
  return FromExposition(metrics::Expose(registry, request.Header("Accept"), request.Header("Accept-Encoding")));
}

http::Response DebugTextAnswer(const http::Request& request, std::string_view transcript,
                               const metrics::Registry& registry) {
  const std::string target = QueryValue(request.raw_query, "target");
  std::string module_name = QueryValue(request.raw_query, "module");
  // The same fallback as the probe handler's lookup, so a query without `module` is reported under
  // "default", the name that was looked up.
  if (module_name.empty()) module_name = "default";
  std::string body = "Probe of " + util::Quote(target) + " with module " + util::Quote(module_name) + ":\n";
  body += transcript;
  body += "\nMetrics:\n";
  auto families = registry.Gather();
  // A failed gather does not fail the answer: the transcript is already in the body, and the error
  // text takes the place of the gauges.
  if (families.ok()) {
    for (const metrics::MetricFamily& family : *families) metrics::AppendTextFamily(family, body);
  } else {
    body += "error gathering the metrics: " + families.status().message() + "\n";
  }
  http::Response response;
  response.headers.emplace_back("Content-Type", std::string(pages::kProbeDebugContentType));
  response.body = std::move(body);
  return response;
}

}  // namespace mailgauge::server
