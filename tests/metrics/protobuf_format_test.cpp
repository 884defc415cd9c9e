// The hand-written protobuf forms against the protobuf library's own output
// for the same messages, built with the classes generated from metrics.proto.
#include "metrics/protobuf_format.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "metrics/metrics.pb.h"

namespace mailgauge::metrics {
namespace {

namespace pb = io::prometheus::client;
using std::chrono::system_clock;

// Splits a time into whole seconds and a nanosecond part that counts forward, as protobuf's
// Timestamp requires even before the epoch.
void SetTimestamp(system_clock::time_point t, google::protobuf::Timestamp* out) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = ns / 1'000'000'000, nanos = ns % 1'000'000'000;
  // Integer division rounds toward zero, so a time before the epoch can leave a negative
  // remainder. For -1'500'000'000 ns it gives -1 s and -500'000'000 ns; borrowing one second turns
  // that into -2 s and +500'000'000 ns, which is the same instant.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  out->set_seconds(seconds);
  out->set_nanos(static_cast<std::int32_t>(nanos));
}

// Builds the reference message through the generated setters. They are called even for an empty
// help or a zero value, so a field that tracks presence counts as set and is printed by the
// library. The hand-written forms have to write such fields too.
pb::MetricFamily ToProto(const MetricFamily& family) {
  pb::MetricFamily out;
  out.set_name(family.name());
  out.set_help(family.help());
  switch (family.type()) {
    case MetricType::kCounter: out.set_type(pb::COUNTER); break;
    case MetricType::kGauge: out.set_type(pb::GAUGE); break;
    case MetricType::kHistogram: out.set_type(pb::HISTOGRAM); break;
  }
  for (const Sample& sample : family.samples) {
    pb::Metric* metric = out.add_metric();
    for (const LabelPair& label : sample.labels) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    switch (family.type()) {
      case MetricType::kCounter:
        metric->mutable_counter()->set_value(sample.value);
        // Asking for the mutable timestamp marks the submessage as present. A counter created
        // exactly at the epoch therefore still carries a timestamp, though both of its numbers are
        // zero.
        SetTimestamp(sample.created, metric->mutable_counter()->mutable_created_timestamp());
        break;
      case MetricType::kGauge:
        metric->mutable_gauge()->set_value(sample.value);
        break;
      case MetricType::kHistogram: {
        pb::Histogram* histogram = metric->mutable_histogram();
        histogram->set_sample_count(sample.sample_count);
        histogram->set_sample_sum(sample.sample_sum);
        // Buckets are copied as they stand, with counts already cumulative and no infinite bucket
        // added. In the first histogram case the last bound, 1e6, holds 300 of 301 observations,
        // so only sample_count shows the one above it.
        for (const Bucket& b : sample.buckets) {
          pb::Bucket* bucket = histogram->add_bucket();
          bucket->set_cumulative_count(b.cumulative_count);
          bucket->set_upper_bound(b.upper_bound);
        }
        SetTimestamp(sample.created, histogram->mutable_created_timestamp());
        break;
      }
    }
  }
  return out;
}

// Produces the length-delimited form: the message size as a varint, then the message bytes.
std::string LibraryDelimited(const pb::MetricFamily& message) {
  std::string out;
  {
    // The inner block destroys both streams before the string is returned. The string stream hands
    // out buffer space in advance, and the coded stream's destructor gives back what was not used;
    // without it the result could end in surplus bytes.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // ByteSizeLong has to run first, because it also stores the nested sizes that
    // SerializeWithCachedSizes relies on. The message must not change between the two calls.
    coded.WriteVarint32(static_cast<std::uint32_t>(message.ByteSizeLong()));
    message.SerializeWithCachedSizes(&coded);
  }
  return out;
}

std::string LibraryText(const pb::MetricFamily& message, bool single_line) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(single_line);
  std::string text;
  printer.PrintToString(message, &text);
  // Single-line mode leaves a space after the last field, which is dropped before the newline is
  // added. In multi-line mode the text already ends in a newline, so the one added below makes a
  // blank line that separates messages.
  if (single_line && !text.empty() && text.back() == ' ') text.pop_back();
  return text + "\n";
}

// Takes nanoseconds since the epoch. A clock with coarser ticks drops the finest digits, which
// does not upset the comparison, since both outputs are made from the same rounded sample.
system_clock::time_point At(std::int64_t ns) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// An unlabelled sample with a default creation time, which ToProto does not copy for gauges.
Sample Value(double v) { return Sample{{}, v, {}}; }

// Leaves the plain value at 0, because a histogram is described by its buckets, count and sum
// instead.
Sample HistogramSample(std::vector<LabelPair> labels, std::vector<Bucket> buckets, std::uint64_t count, double sum,
                 system_clock::time_point created) {
  Sample s{std::move(labels), 0, created};
  s.buckets = std::move(buckets);
  s.sample_count = count;
  s.sample_sum = sum;
  return s;
}

TEST(ProtobufFormatTest, MatchesTheProtobufLibraryByteForByte) {
  const double inf = std::numeric_limits<double>::infinity();
  // A length above 127 needs a second varint byte: 300 is written as 0xAC 0x02. The enclosing
  // family's length prefix grows past one byte with it.
  const std::string long_help(300, 'h');  // lengths past one varint byte
  struct Case {
    std::string name, help;
    MetricType type;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {"g", "plain", MetricType::kGauge, {Value(1)}},
      {"g", "", MetricType::kGauge, {Value(0)}},
      {"g", "negative zero", MetricType::kGauge, {Value(-0.0)}},
      {"g", "values", MetricType::kGauge,
       {Value(0.1), Value(-1.5e-300), Value(1.7654321098765e9), Value(123456789012345678.0),
        Value(1e21), Value(5e-324), Value(inf), Value(-inf), Value(std::nan(""))}},
      {"g", "one third", MetricType::kGauge, {Value(1.0 / 3)}},
      {"escapes", "tab\there \"quoted\" 'single' back\\slash\nline\r\x01\x7f",
       MetricType::kGauge, {Sample{{{"a", "é中文"}, {"b", ""}}, 2, {}}}},
      {"labels", long_help, MetricType::kGauge,
       {Sample{{{"fingerprint_sha256", std::string(64, 'e')}}, 1, {}},
        Sample{{{"fingerprint_sha256", "f"}}, 0, {}}}},
      {"c_total", "counter", MetricType::kCounter, {Sample{{}, 3, At(1'700'000'000'123'456'789)}}},
      {"c_total", "whole second", MetricType::kCounter, {Sample{{}, 0, At(1'700'000'000'000'000'000)}}},
      {"c_total", "epoch", MetricType::kCounter, {Sample{{}, 1, At(0)}}},
      {"c_total", "before the epoch", MetricType::kCounter, {Sample{{}, 1, At(-1'500'000'000)}}},
      {"c_total", "fraction only", MetricType::kCounter, {Sample{{}, 7, At(250'000'000)}}},
      {"empty", "no samples", MetricType::kGauge, {}},
      {"h", "histogram", MetricType::kHistogram,
       {HistogramSample({}, {{0.005, 0}, {0.25, 3}, {1e6, 300}}, 301, 1.5e3, At(1'700'000'000'123'456'789))}},
      {"h", "labelled histogram, no buckets, nothing observed", MetricType::kHistogram,
       {HistogramSample({{"mx", "a"}}, {}, 0, 0, At(0)),
        HistogramSample({{"mx", "b"}}, {{1, 1}}, 2, std::nan(""), At(-1'500'000'000))}},
  };
  for (const Case& c : cases) {
    const MetricFamily family{std::make_shared<const MetricDescription>(c.name, c.help, c.type), c.samples};
    // The help text doubles as the case's label, cut to 40 bytes so that the 300-byte one stays
    // readable.
    SCOPED_TRACE(c.help.substr(0, 40));
    const pb::MetricFamily message = ToProto(family);
    std::string delimited, text, compact;
    AppendDelimited(family, delimited);
    AppendProtoText(family, text);
    AppendCompactText(family, compact);
    // Comparing serialized bytes rather than parsed messages also covers field order and number
    // formatting, and lets the NaN cases match although NaN does not equal itself.
    EXPECT_EQ(delimited, LibraryDelimited(message));
    EXPECT_EQ(text, LibraryText(message, false));
    EXPECT_EQ(compact, LibraryText(message, true));
  }
}

}  // namespace
}  // namespace mailgauge::metrics
