#include "server/domain_route.h"

#include <string>
#include <utility>

#include "domain/domain_metrics.h"
#include "server/probe_answer.h"
#include "server/query.h"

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
  if (!debug) co_return ExposedAnswer(registry, request);
  co_return DebugTextAnswer(request, report.transcript, registry);
}

}  // namespace mailgauge::server
