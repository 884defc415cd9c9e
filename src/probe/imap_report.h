// What one IMAP probe found out, decided once when it ends: the outcome,
// the lookup, the TLS facts, the step timings and, when asked for, its
// transcript. The probe's gauges are written from it
// (probe/imap_probe_metrics.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "probe/target.h"
#include "probe/tls_facts.h"

namespace mailgauge::probe {

struct ImapProbeReport {
  bool success = false;
  std::chrono::steady_clock::duration duration{};
  std::chrono::steady_clock::duration lookup_time{};
  std::optional<ResolvedAddress> address;  // the first one the lookup found
  bool tls = false;                         // a TLS handshake completed
  std::optional<TlsFacts> tls_facts;        // of that handshake
  // Each step that ran, in the order it first started, with its seconds
  // (a step that ran twice adds up), and the one that failed, if any.
  std::vector<std::pair<std::string, double>> step_seconds;
  std::string failed_step;
  std::string transcript;  // only when asked for
};

}  // namespace mailgauge::probe
