// The protobuf exposition forms: each gathered family becomes one
// io.prometheus.client.MetricFamily message (schema in metrics.proto), written
// length-delimited (wire encoding preceded by a varint length), as multi-line
// protobuf text, or as one-line compact text; each text message is followed
// by a line feed. Counters and histograms carry their creation time; a
// histogram's +Inf bucket is left implicit (its count is sample_count).
//
// The few messages involved are written by hand rather than through the
// protobuf runtime, which would cost the idle process more memory than every
// other part of it; the tests decode the output with classes generated from
// metrics.proto and with protoc to keep the two in step. Pure functions; safe
// from any thread.
#pragma once

#include <string>

#include "metrics/core.h"

namespace mailgauge::metrics {

void AppendDelimited(const MetricFamily& family, std::string& out);
void AppendProtoText(const MetricFamily& family, std::string& out);
void AppendCompactText(const MetricFamily& family, std::string& out);

}  // namespace mailgauge::metrics
