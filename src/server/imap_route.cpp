/*
 * Runs one IMAP probe for a request and hands its report to ReportAnswer, which writes the gauges
 * and picks the answer's form.
 */
#include "server/imap_route.h"

#include <string>
#include <utility>

#include "probe/imap_probe_metrics.h"
#include "server/probe_answer.h"
#include "server/query.h"

namespace mailgauge::server {

boost::asio::awaitable<http::Response> AnswerImapProbe(probe::Prober& prober,
                                                       std::shared_ptr<const config::Config> snapshot,
                                                       const config::Module& module,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       const http::Request& request) {
  const bool debug = QueryValue(request.raw_query, "debug") == "true";
  // `module.imap` is dereferenced unchecked, so callers must choose this route only when it is
  // set, as ProbeHandler does. A missing target or hostname arrives as empty text.
  const probe::ImapProbeReport report =
      co_await prober.ImapProbeInternal(deadline, QueryValue(request.raw_query, "target"), *module.imap,
                                        QueryValue(request.raw_query, "hostname"), debug);
  // step_metrics comes from the imap settings here, not the smtp ones.
  co_return ReportAnswer<probe::ImapProbeMetrics>(report, module.imap->step_metrics, debug, std::move(snapshot),
                                                  request);
}

}  // namespace mailgauge::server
