// The round trip's metrics, in the process registry: one series per route
// (label `route`), the received count also by `folder`, send failures by the
// SMTP `step` that failed. Every route's series exist from the start at
// zero, so that rate() and increase() see the first event.
//
// The delay histogram's buckets may differ per route, so it is a collector
// of its own rather than a labelled family with one set of bounds.
//
// Thread safety: as metrics/core.h; AddRoute before the registry is served.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/route_settings.h"
#include "metrics/core.h"

namespace mailgauge::roundtrip {

namespace detail {

// mailgauge_roundtrip_delay_seconds: one histogram per route, each with
// its own bounds.
class DelayHistograms final : public metrics::Collector {
 public:
  DelayHistograms();
  metrics::detail::HistogramMember& Add(const std::string& route, const std::vector<double>& bounds);

  std::string_view Name() const override { return description_->name; }
  Result<metrics::MetricFamily> Collect() const override;
  std::optional<std::uint64_t> Writes() const override { return writes_.load(std::memory_order_acquire); }

 private:
  metrics::DescriptionPtr description_;
  std::atomic<std::uint64_t> writes_{0};
  std::map<std::string, std::unique_ptr<metrics::detail::HistogramMember>> routes_;
};

}  // namespace detail

// One route's series.
struct RouteMetrics {
  std::string route;
  metrics::detail::CounterMember* sent;
  metrics::detail::CounterMember* lost;
  metrics::detail::CounterMember* late;
  metrics::detail::CounterMember* cleanup_failures;
  metrics::detail::CounterMember* received_inbox;
  metrics::detail::CounterMember* received_junk;
  metrics::detail::HistogramMember* delay;
  metrics::GaugeValue* last_delay;
  metrics::GaugeValue* last_success;
  metrics::GaugeValue* in_flight;
  metrics::GaugeValue* interval;
  metrics::GaugeValue* imap_up;
  metrics::CounterVec* send_failures;

  void SendFailed(std::string_view step) const { send_failures->WithLabelValues({route, std::string(step)}).Increment(); }
};

class RoundTripMetrics {
 public:
  RoundTripMetrics();
  RoundTripMetrics(const RoundTripMetrics&) = delete;
  RoundTripMetrics& operator=(const RoundTripMetrics&) = delete;

  Status RegisterInto(metrics::Registry& registry) const;
  // The route's series, made at their starting values (the interval gauge
  // at the route's interval).
  RouteMetrics AddRoute(const config::Route& route);

 private:
  metrics::CounterVec sent_;
  metrics::CounterVec send_failures_;
  metrics::CounterVec received_;
  metrics::CounterVec lost_;
  metrics::CounterVec late_;
  metrics::CounterVec cleanup_failures_;
  detail::DelayHistograms delay_;
  metrics::GaugeVec last_delay_;
  metrics::GaugeVec last_success_;
  metrics::GaugeVec in_flight_;
  metrics::GaugeVec interval_;
  metrics::GaugeVec imap_up_;
};

}  // namespace mailgauge::roundtrip
