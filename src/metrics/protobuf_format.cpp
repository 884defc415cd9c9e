#include "metrics/protobuf_format.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

namespace mailgauge::metrics {
namespace pb = io::prometheus::client;

pb::MetricFamily ToProto(const MetricFamily& family) {
  pb::MetricFamily out;
  out.set_name(family.name);
  out.set_help(family.help);
  out.set_type(family.type == MetricType::kCounter ? pb::COUNTER : pb::GAUGE);
  for (const Sample& sample : family.samples) {
    pb::Metric* metric = out.add_metric();
    for (const LabelPair& label : sample.labels) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    if (family.type == MetricType::kCounter) {
      pb::Counter* counter = metric->mutable_counter();
      counter->set_value(sample.value);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          sample.created.time_since_epoch())
                          .count();
      // Floor division keeps nanos in [0, 1e9) for times before the epoch.
      std::int64_t seconds = ns / 1'000'000'000;
      std::int64_t nanos = ns % 1'000'000'000;
      if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
      }
      counter->mutable_created_timestamp()->set_seconds(seconds);
      counter->mutable_created_timestamp()->set_nanos(static_cast<std::int32_t>(nanos));
    } else {
      metric->mutable_gauge()->set_value(sample.value);
    }
  }
  return out;
}

void AppendDelimited(const MetricFamily& family, std::string& out) {
  const pb::MetricFamily message = ToProto(family);
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.WriteVarint32(static_cast<std::uint32_t>(message.ByteSizeLong()));
  message.SerializeWithCachedSizes(&coded);
}

void AppendProtoText(const MetricFamily& family, std::string& out) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(ToProto(family), &text);
  out += text;
  out += '\n';
}

void AppendCompactText(const MetricFamily& family, std::string& out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(ToProto(family), &text);
  // Single-line mode ends every field with a space; drop the last one.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  out += text;
  out += '\n';
}

}  // namespace mailgauge::metrics
