/*
 * Encodes a metric family in three protobuf forms: a length-prefixed binary message, indented text
 * and single-line text. The binary path builds nested messages in strings of their own, from
 * labels and buckets outwards, because a length has to be written before the bytes it counts. Both
 * text forms go through AppendText and a TextWriter that writes straight to the output and tracks
 * the nesting depth. The three entry points append, so families can follow one another in the same
 * body.
 */
#include "metrics/protobuf_format.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace mailgauge::metrics {
namespace {

// Field numbers of the messages in metrics.proto and timestamp.proto.
namespace field {
// Readers identify binary fields by these numbers alone, so a changed number changes what the
// output means.
constexpr std::uint32_t kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4;
constexpr std::uint32_t kMetricLabel = 1, kMetricGauge = 2, kMetricCounter = 3, kMetricHistogram = 7;
constexpr std::uint32_t kLabelName = 1, kLabelValue = 2;
constexpr std::uint32_t kGaugeValue = 1;
constexpr std::uint32_t kCounterValue = 1, kCounterCreated = 3;
constexpr std::uint32_t kHistogramCount = 1, kHistogramSum = 2, kHistogramBucket = 3, kHistogramCreated = 15;
constexpr std::uint32_t kBucketCount = 1, kBucketBound = 2;
constexpr std::uint32_t kTimestampSeconds = 1, kTimestampNanos = 2;
}  // namespace field

// MetricType enum values.
std::uint64_t TypeNumber(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return 0;
    case MetricType::kGauge: return 1;
    case MetricType::kHistogram: return 4;
  }
  return 1;
}

// Names the same enum values that TypeNumber writes as numbers, so the two must change together;
// both fall back to gauge.
std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "COUNTER";
    case MetricType::kGauge: return "GAUGE";
    case MetricType::kHistogram: return "HISTOGRAM";
  }
  return "GAUGE";
}

// The low three bits of a tag. Strings and nested messages share kLengthDelimited.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// A counter's creation time as a google.protobuf.Timestamp: nanos stay in
// [0, 1e9) for times before the epoch too.
struct Timestamp {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
};

Timestamp ToTimestamp(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t nanos = ns % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. For -1.5
  // s it gives -1 and -500'000'000, which become -2 s and 500'000'000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  return {seconds, static_cast<std::int32_t>(nanos)};
}

// ---------------------------------------------------------------- wire form

void PutVarint(std::uint64_t v, std::string& out) {
  // Writes seven bits per byte, lowest first, with the high bit set on all but the last: 300
  // becomes AC 02. Zero skips the loop and still takes one byte.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void PutTag(std::uint32_t number, WireType type, std::string& out) {
  // The field number sits above the wire type: field 4 holding a message gives 4 * 8 + 2 = 34, the
  // byte 0x22.
  PutVarint((std::uint64_t{number} << 3) | type, out);
}

// The bytes may be a string or an already encoded message. Empty input still writes the tag and a
// length of 0, so the field is present.
void PutBytes(std::uint32_t number, std::string_view bytes, std::string& out) {
  PutTag(number, kLengthDelimited, out);
  PutVarint(bytes.size(), out);
  out += bytes;
}

void PutUint(std::uint32_t number, std::uint64_t value, std::string& out) {
  PutTag(number, kVarint, out);
  PutVarint(value, out);
}

void PutDouble(std::uint32_t number, double value, std::string& out) {
  PutTag(number, kFixed64, out);
  auto bits = std::bit_cast<std::uint64_t>(value);
  // Shifting puts the lowest byte first whatever the host's byte order: 1.0 becomes six zero
  // bytes, then F0 3F.
  for (int i = 0; i < 8; ++i, bits >>= 8) out += static_cast<char>(bits & 0xFF);
}

// Signed integers are sign-extended to 64 bits, as protobuf does for int32
// and int64 alike.
void PutInt(std::uint32_t number, std::int64_t value, std::string& out) {
  PutTag(number, kVarint, out);
  // A negative value takes the full ten bytes: -1 is nine times FF, then 01.
  PutVarint(static_cast<std::uint64_t>(value), out);
}

// Timestamp is a proto3 message: fields at zero are left out.
std::string WireTimestamp(std::chrono::system_clock::time_point t) {
  const Timestamp created = ToTimestamp(t);
  std::string timestamp;
  // A time exactly at the epoch gives an empty string, which WireMetric still writes as a present
  // message of length 0.
  if (created.seconds != 0) PutInt(field::kTimestampSeconds, created.seconds, timestamp);
  if (created.nanos != 0) PutInt(field::kTimestampNanos, created.nanos, timestamp);
  return timestamp;
}

// Returns the message without its tag and length, which AppendDelimited adds. The buffer inner is
// reused for each nested message and has to be cleared before each one.
std::string WireMetric(const MetricFamily& family, const Sample& sample) {
  std::string metric, inner;
  for (const LabelPair& label : sample.labels) {
    inner.clear();
    PutBytes(field::kLabelName, label.name, inner);
    PutBytes(field::kLabelValue, label.value, inner);
    PutBytes(field::kMetricLabel, inner, metric);
  }
  // Without this, the last label's bytes would end up inside the value message.
  inner.clear();
  switch (family.type()) {
    case MetricType::kCounter:
      // Values are written at zero too, unlike the fields of the timestamp.
      PutDouble(field::kCounterValue, sample.value, inner);
      PutBytes(field::kCounterCreated, WireTimestamp(sample.created), inner);
      PutBytes(field::kMetricCounter, inner, metric);
      break;
    case MetricType::kGauge:
      PutDouble(field::kGaugeValue, sample.value, inner);
      PutBytes(field::kMetricGauge, inner, metric);
      break;
    case MetricType::kHistogram: {
      PutUint(field::kHistogramCount, sample.sample_count, inner);
      PutDouble(field::kHistogramSum, sample.sample_sum, inner);
      std::string bucket;
      // Writes just the buckets the sample holds; none is added for +Inf.
      for (const Bucket& b : sample.buckets) {
        bucket.clear();
        PutUint(field::kBucketCount, b.cumulative_count, bucket);
        PutDouble(field::kBucketBound, b.upper_bound, bucket);
        PutBytes(field::kHistogramBucket, bucket, inner);
      }
      PutBytes(field::kHistogramCreated, WireTimestamp(sample.created), inner);
      PutBytes(field::kMetricHistogram, inner, metric);
      break;
    }
  }
  return metric;
}

// ---------------------------------------------------------------- text forms

// Strings as protobuf's text printer writes them: C escapes for the usual
// characters, three-digit octal for every other byte outside printable ASCII.
void AppendQuoted(std::string_view s, std::string& out) {
  out += '"';
  for (const char ch : s) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and the
    // range test and shifts below would go wrong.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Three fixed digits keep a following digit from being read as part of the escape. The
        // UTF-8 bytes C3 A9 become \303\251.
        if (c < 0x20 || c >= 0x7F) {
          out += '\\';
          out += static_cast<char>('0' + (c >> 6));
          out += static_cast<char>('0' + ((c >> 3) & 7));
          out += static_cast<char>('0' + (c & 7));
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Doubles as protobuf's text printer writes them: 15 significant digits when
// they read back as the same value, else 17.
void AppendDouble(double value, std::string& out) {
  // Tested first because a NaN differs from itself and would fail the read-back check below. Its
  // sign is dropped.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  // to_chars with a precision is printf's %g in the C locale, whatever the
  // process locale.
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, DBL_DIG).ptr;
  double parsed = 0;
  std::from_chars(buf, end, parsed);
  // 0.1 reads back from 15 digits and stays "0.1"; the sum 0.1 + 0.2 would print as "0.3", which
  // is another value, so it becomes "0.30000000000000004".
  if (parsed != value) {
    end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, DBL_DIG + 2).ptr;
  }
  out.append(buf, end);
}

// Writes messages in either text form. Multi-line: one field per line,
// nested messages indented by two spaces. Single-line: every field and every
// closing brace followed by one space.
class TextWriter {
 public:
  TextWriter(bool single_line, std::string& out) : single_line_(single_line), out_(out) {}

  void String(std::string_view name, std::string_view value) {
    Name(name);
    AppendQuoted(value, out_);
    End();
  }
  void Double(std::string_view name, double value) {
    Name(name);
    AppendDouble(value, out_);
    End();
  }
  // Separate from Uint because seconds can be negative, while counts may need the full unsigned
  // 64-bit range.
  void Int(std::string_view name, std::int64_t value) {
    Name(name);
    out_ += std::to_string(value);
    End();
  }
  void Uint(std::string_view name, std::uint64_t value) {
    Name(name);
    out_ += std::to_string(value);
    End();
  }
  void Enum(std::string_view name, std::string_view value) {
    Name(name);
    // Enum names go out bare; quotes would make them strings.
    out_ += value;
    End();
  }
  // Each Open needs a matching Close, since depth_ is unsigned and an extra Close would wrap it
  // around.
  void Open(std::string_view name) {
    Indent();
    out_ += name;
    out_ += single_line_ ? " { " : " {\n";
    ++depth_;
  }
  void Close() {
    // The depth drops before indenting so that the brace lines up with the line that opened it.
    --depth_;
    Indent();
    out_ += single_line_ ? "} " : "}\n";
  }

 private:
  void Indent() {
    if (!single_line_) out_.append(2 * depth_, ' ');
  }
  void Name(std::string_view name) {
    Indent();
    out_ += name;
    out_ += ": ";
  }
  void End() { out_ += single_line_ ? ' ' : '\n'; }

  const bool single_line_;
  // The writer keeps a reference, so the string must outlive it.
  std::string& out_;
  std::size_t depth_ = 0;
};

void AppendTimestamp(TextWriter& w, std::chrono::system_clock::time_point t) {
  // Opened even when both fields are left out, so the epoch shows as an empty message, just as in
  // the binary form.
  w.Open("created_timestamp");
  const Timestamp created = ToTimestamp(t);
  if (created.seconds != 0) w.Int("seconds", created.seconds);
  if (created.nanos != 0) w.Int("nanos", created.nanos);
  w.Close();
}

// The family's own fields stand at depth 0 with no braces around them. In single-line mode a gauge
// gives: name: "x" help: "h" type: GAUGE metric { gauge { value: 1 } }, with one space left at the
// end. The fields chosen per type mirror WireMetric, so a change to one belongs in both.
void AppendText(const MetricFamily& family, bool single_line, std::string& out) {
  TextWriter w(single_line, out);
  w.String("name", family.name());
  w.String("help", family.help());
  w.Enum("type", TypeName(family.type()));
  for (const Sample& sample : family.samples) {
    w.Open("metric");
    for (const LabelPair& label : sample.labels) {
      w.Open("label");
      w.String("name", label.name);
      w.String("value", label.value);
      w.Close();
    }
    switch (family.type()) {
      case MetricType::kCounter:
        w.Open("counter");
        w.Double("value", sample.value);
        AppendTimestamp(w, sample.created);
        w.Close();
        break;
      case MetricType::kGauge:
        w.Open("gauge");
        w.Double("value", sample.value);
        w.Close();
        break;
      case MetricType::kHistogram:
        w.Open("histogram");
        w.Uint("sample_count", sample.sample_count);
        w.Double("sample_sum", sample.sample_sum);
        for (const Bucket& b : sample.buckets) {
          w.Open("bucket");
          w.Uint("cumulative_count", b.cumulative_count);
          w.Double("upper_bound", b.upper_bound);
          w.Close();
        }
        AppendTimestamp(w, sample.created);
        w.Close();
        break;
    }
    w.Close();
  }
}

}  // namespace

void AppendDelimited(const MetricFamily& family, std::string& out) {
  std::string message;
  PutBytes(field::kFamilyName, family.name(), message);
  PutBytes(field::kFamilyHelp, family.help(), message);
  // Written for counters too, although their number is 0: the bytes are 18 00.
  PutTag(field::kFamilyType, kVarint, message);
  PutVarint(TypeNumber(family.type()), message);
  for (const Sample& sample : family.samples) {
    PutBytes(field::kFamilyMetric, WireMetric(family, sample), message);
  }
  // The prefix has no tag and counts the message alone, not itself; it tells a reader where this
  // family ends and the next begins.
  PutVarint(message.size(), out);
  out += message;
}

void AppendProtoText(const MetricFamily& family, std::string& out) {
  AppendText(family, /*single_line=*/false, out);
  // The last field already ended its line, so this leaves a blank line after the family.
  out += '\n';
}

void AppendCompactText(const MetricFamily& family, std::string& out) {
  // Remembered so that the trim below cannot remove a space that was in the output before this
  // call.
  const std::size_t start = out.size();
  AppendText(family, /*single_line=*/true, out);
  // Single-line mode ends every field with a space; drop the last one.
  if (out.size() > start && out.back() == ' ') out.pop_back();
  // Puts each family on a line of its own; newlines inside strings were escaped by AppendQuoted.
  out += '\n';
}

}  // namespace mailgauge::metrics
