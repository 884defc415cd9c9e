/*
 * Defines the round-trip metrics and gives each route direct pointers to its own members, so that
 * counting mostly needs no label lookup. AddRoute creates those members, and since RouteMetrics
 * points into this object, the object must outlive it. The delay histograms have a collector of
 * their own, in which each route brings its own bucket bounds.
 */
#include "roundtrip/metrics.h"

#include <chrono>

namespace mailgauge::roundtrip {

namespace detail {

DelayHistograms::DelayHistograms()
    : description_(std::make_shared<const metrics::MetricDescription>(
          "mailgauge_roundtrip_delay_seconds",
          "Time from the server's acceptance of a round-trip message to its sighting in the mailbox.",
          metrics::MetricType::kHistogram)) {}

metrics::detail::HistogramMember& DelayHistograms::Add(const std::string& route, const std::vector<double>& bounds) {
  auto& slot = routes_[route];
  // Adding the same route name again destroys the earlier histogram and with it the reference
  // handed out, so a name must be added once. The unique_ptr keeps a histogram's address fixed
  // while other routes are added.
  slot = std::make_unique<metrics::detail::HistogramMember>(writes_, metrics::MakeBucketBounds(bounds));
  return *slot;
}

Result<metrics::MetricFamily> DelayHistograms::Collect() const {
  metrics::MetricFamily family{description_, {}};
  for (const auto& [route, histogram] : routes_) {
    metrics::Sample sample;
    histogram->Fill(sample);
    // The histogram is built without its route's name, so the label is attached here; without it
    // the samples of two routes could not be told apart.
    sample.labels.push_back(metrics::LabelPair{"route", route});
    family.samples.push_back(std::move(sample));
  }
  return family;
}

}  // namespace detail

// The label names stand in the order in which AddRoute passes the values, for received_ the route
// and then the folder. Swapped values would still compile but land under the wrong label.
RoundTripMetrics::RoundTripMetrics()
    : sent_("mailgauge_roundtrip_sent_total", "Round-trip messages the SMTP server accepted.", {"route"}),
      send_failures_("mailgauge_roundtrip_send_failures_total",
                     "Round-trip messages not sent, by the SMTP step that failed.", {"route", "step"}),
      received_("mailgauge_roundtrip_received_total", "Round-trip messages found in the mailbox, by folder.",
                {"route", "folder"}),
      lost_("mailgauge_roundtrip_lost_total", "Round-trip messages not found within max_wait.", {"route"}),
      late_("mailgauge_roundtrip_late_total", "Round-trip messages found after they were counted lost.", {"route"}),
      cleanup_failures_("mailgauge_roundtrip_cleanup_failures_total",
                        "Round-trip messages found but not deleted from the mailbox.", {"route"}),
      last_delay_("mailgauge_roundtrip_last_delay_seconds", "Delay of the last round-trip message found in time.",
                  {"route"}),
      last_success_("mailgauge_roundtrip_last_success_timestamp_seconds",
                    "When the last round-trip message was found in time, in seconds since the Unix epoch.", {"route"}),
      in_flight_("mailgauge_roundtrip_in_flight", "Round-trip messages sent and neither found nor lost yet.",
                 {"route"}),
      interval_("mailgauge_roundtrip_interval_seconds", "Time between two round-trip messages of the route.",
                {"route"}),
      imap_up_("mailgauge_roundtrip_imap_up", "1 while the route's mailbox is logged in and watched, else 0.",
               {"route"}) {}

Status RoundTripMetrics::RegisterInto(metrics::Registry& registry) const {
  // A metric missing from this list would still be counted but not exported.
  return registry.RegisterEach({&sent_, &send_failures_, &received_, &lost_, &late_, &cleanup_failures_, &delay_,
                                &last_delay_, &last_success_, &in_flight_, &interval_, &imap_up_});
}

RouteMetrics RoundTripMetrics::AddRoute(const config::Route& route) {
  const std::vector<std::string> labels{route.name};
  // received_junk is null when the route has no junk mailbox, and RouteBook::See then counts the
  // message as inbox. send_failures points to the whole family, since the step that completes its
  // labels is known only once a send fails. The initializers must follow the declaration order of
  // RouteMetrics.
  RouteMetrics out{
      .route = route.name,
      .sent = &sent_.WithLabelValues(labels),
      .lost = &lost_.WithLabelValues(labels),
      .late = &late_.WithLabelValues(labels),
      .cleanup_failures = &cleanup_failures_.WithLabelValues(labels),
      .received_inbox = &received_.WithLabelValues({route.name, "inbox"}),
      .received_junk = route.imap.junk_mailbox.empty() ? nullptr : &received_.WithLabelValues({route.name, "junk"}),
      .delay = &delay_.Add(route.name, route.buckets),
      .last_delay = &last_delay_.WithLabelValues(labels),
      .last_success = &last_success_.WithLabelValues(labels),
      .in_flight = &in_flight_.WithLabelValues(labels),
      .interval = &interval_.WithLabelValues(labels),
      .imap_up = &imap_up_.WithLabelValues(labels),
      .send_failures = &send_failures_,
  };
  out.interval->Set(std::chrono::duration<double>(route.interval).count());
  return out;
}

}  // namespace mailgauge::roundtrip
