// The Prometheus text exposition format, version 0.0.4: families as help,
// type and sample lines, numbers in the shortest form that reads back as the
// same double. Pure functions over strings; locale-independent; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "metrics/core.h"

namespace mailgauge::metrics {

// "0", "1", "-1", "NaN", "+Inf", "-Inf"; otherwise the shortest round-trip
// digits, in exponent form ("1.5e+09", "1e-06") when the decimal exponent is
// below -4 or at least 6, else plain decimal ("0.5", "100000").
std::string FormatValue(double value);
// FormatValue, appended to `out`.
void AppendValue(double value, std::string& out);

// Help text: backslash and line feed escaped.
std::string EscapeHelp(std::string_view help);
// Label value: backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);

// The "# HELP" and "# TYPE" lines of a family, each ending in a line feed.
std::string TextFamilyHeader(std::string_view name, std::string_view help, MetricType type);

// Appends one family: "# HELP", "# TYPE" and one line per sample; for a
// histogram sample a "_bucket" line per bound (the sample's labels, then
// "le"), the "+Inf" bucket, "_sum" and "_count".
void AppendTextFamily(const MetricFamily& family, std::string& out);

}  // namespace mailgauge::metrics
