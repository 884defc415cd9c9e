// The "/probe" answer for a module with `prober: imap`: the target is an
// IMAP server, probed with probe::Prober::ImapProbeInternal, and the answer
// carries the IMAP probe's gauges (or, with debug=true, its transcript and
// gauges as plain text).
//
// Thread safety: any number of requests at once.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "http/message.h"
#include "probe/probe.h"

namespace mailgauge::server {

// `module` (with its imap settings) lies in `snapshot`, which the answer
// keeps alive until the probe is over; `request` must outlive the returned
// awaitable.
boost::asio::awaitable<http::Response> AnswerImapProbe(probe::Prober& prober,
                                                       std::shared_ptr<const config::Config> snapshot,
                                                       const config::Module& module,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       const http::Request& request);

}  // namespace mailgauge::server
