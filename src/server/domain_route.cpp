#include "server/domain_route.h"

#include <string>
#include <utility>

#include "domain/domain_metrics.h"
#include "metrics/exposition.h"
#include "metrics/text_format.h"
#include "pages/content_types.h"
#include "server/query.h"
#include "util/quote.h"

namespace mailgauge::server {

boost::asio::awaitable<http::Response> AnswerDomainProbe(domain::DomainProber& prober,
                                                         std::shared_ptr<const config::Config> snapshot,
                                                         const config::Module& module,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const http::Request& request) {
  const std::string target = QueryValue(request.raw_query, "target");
  const bool debug = QueryValue(request.raw_query, "debug") == "true";
  const domain::DomainReport report = co_await prober.Probe(deadline, target, module, debug);

  domain::DomainMetrics gauges(module.smtp.step_metrics);
  gauges.Write(report);
  metrics::Registry registry;
  (void)gauges.RegisterInto(registry);  // a fresh registry: cannot fail
  snapshot.reset();

  if (!debug) {
    metrics::ExpositionAnswer answer =
        metrics::Expose(registry, request.Header("Accept"), request.Header("Accept-Encoding"));
    http::Response response;
    response.status = answer.status;
    for (auto& [name, value] : answer.headers) {
      if (!value.empty()) response.headers.emplace_back(std::move(name), std::move(value));
    }
    response.body = std::move(answer.body);
    co_return response;
  }
  std::string module_name = QueryValue(request.raw_query, "module");
  if (module_name.empty()) module_name = "default";
  std::string body = "Probe of " + util::Quote(target) + " with module " + util::Quote(module_name) + ":\n";
  body += report.transcript;
  body += "\nMetrics:\n";
  auto families = registry.Gather();
  if (families.ok()) {
    for (const metrics::MetricFamily& family : *families) metrics::AppendTextFamily(family, body);
  } else {
    body += "error gathering the metrics: " + families.status().message() + "\n";
  }
  http::Response response;
  response.headers.emplace_back("Content-Type", std::string(pages::kProbeDebugContentType));
  response.body = std::move(body);
  co_return response;
}

}  // namespace mailgauge::server
