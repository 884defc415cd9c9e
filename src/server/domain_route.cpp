/*
 * Runs one domain probe for a request and hands its report to ReportAnswer, which writes the
 * gauges and picks the answer's form.
 */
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
  // Only the exact value "true" turns debug on; "1", "TRUE" or a missing parameter leave it off.
  const bool debug = QueryValue(request.raw_query, "debug") == "true";
  const domain::DomainReport report = co_await prober.Probe(deadline, target, module, debug);
  // The snapshot is given up only after the await, since `module` refers into it; step_metrics
  // goes by value, so it outlasts the configuration.
  co_return ReportAnswer<domain::DomainMetrics>(report, module.smtp.step_metrics, debug, std::move(snapshot),
                                                request);
}

}  // namespace mailgauge::server
