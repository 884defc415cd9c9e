// The protobuf exposition forms: each gathered family becomes one
// io.prometheus.client.MetricFamily message, written length-delimited (wire
// encoding preceded by a varint length), as multi-line protobuf text, or as
// one-line compact text; each text message is followed by a line feed.
// Counters carry their creation time. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "metrics/core.h"
#include "metrics/metrics.pb.h"

namespace mailgauge::metrics {

io::prometheus::client::MetricFamily ToProto(const MetricFamily& family);

void AppendDelimited(const MetricFamily& family, std::string& out);
void AppendProtoText(const MetricFamily& family, std::string& out);
void AppendCompactText(const MetricFamily& family, std::string& out);

}  // namespace mailgauge::metrics
