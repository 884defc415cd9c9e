// The "/probe" answer for a module with `prober: domain`: the target is a
// mail domain, probed with domain::DomainProber, and the answer carries the
// domain probe's gauges (or, with debug=true, its transcript and gauges as
// plain text).
//
// Thread safety: any number of requests at once.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "domain/domain_probe.h"
#include "http/message.h"

namespace mailgauge::server {

// `module` lies in `snapshot`, which the answer keeps alive until the probe
// is over; `request` must outlive the returned awaitable.
boost::asio::awaitable<http::Response> AnswerDomainProbe(domain::DomainProber& prober,
                                                         std::shared_ptr<const config::Config> snapshot,
                                                         const config::Module& module,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         const http::Request& request);

}  // namespace mailgauge::server
