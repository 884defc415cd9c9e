// The SMTP probe: one complete SMTP conversation per probe request.
//
// A Prober holds what probes share for the life of the process (the
// asynchronous resolver and the two TLS client contexts, verifying and not)
// and runs any number of probes at once, each as a coroutine on the caller's
// executor; nothing here blocks a thread.
//
// Thread safety: SmtpProbeInternal may be called concurrently from any thread
// that runs the executor the Prober was made with.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "metrics/metrics.h"

namespace mailgauge::probe {

class Prober {
 public:
  explicit Prober(boost::asio::any_io_executor executor);
  ~Prober();
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Probes `target` ("host:port", IPv6 hosts in brackets) with `settings`,
  // writing the results into `gauges`, and returns true exactly when the
  // server accepted the test message. Every network step ends by `deadline`;
  // when the awaiting coroutine is cancelled (the HTTP client went away) the
  // probe stops at its current step too. A failure writes one line
  // "YYYY/MM/DD HH:MM:SS <message>" to standard error; the connection is
  // closed on every way out. Never throws.
  boost::asio::awaitable<bool> SmtpProbeInternal(std::chrono::steady_clock::time_point deadline,
                                                 std::string target, config::SMTPProbe settings,
                                                 metrics::ProbeMetrics& gauges);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mailgauge::probe
