// The metrics model: gauges, counters and histograms, their labelled forms,
// registries, and gathering into plain family records.
//
// Metric objects know nothing of HTTP or of any registry; a Registry only
// refers to objects that outlive it, and one object may sit in several
// registries at once. Every object counts its own writes, so that a registry
// that lives as long as the process can tell that nothing changed since an
// answer was encoded (Registry::Generation).
//
// Thread safety: writes and reads of values are atomic and may race freely
// with each other and with gathering; a labelled family guards its members
// with its own mutex, a histogram its buckets. Registering into a Registry is
// for one thread before the registry is shared; Gather and Generation may
// then run on any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace mailgauge::metrics {

enum class MetricType { kGauge, kCounter, kHistogram };

struct LabelPair {
  std::string name;
  std::string value;
};

// One bucket of a histogram sample: how many observations were at most
// `upper_bound`, counting those of the buckets below too.
struct Bucket {
  double upper_bound = 0;
  std::uint64_t cumulative_count = 0;
};

// One sample of a family. After Registry::Gather its labels are sorted by name.
struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;  // gauges and counters
  // Counters and histograms: when the metric was created (for the protobuf
  // forms).
  std::chrono::system_clock::time_point created{};
  // Histograms: the buckets in ascending bound, without the +Inf bucket,
  // whose count is sample_count (the text writer adds it; the protobuf forms
  // leave it implicit).
  std::vector<Bucket> buckets{};
  std::uint64_t sample_count = 0;
  double sample_sum = 0;
};

// What never changes about a metric: its name, help and type, and the text
// format's "# HELP"/"# TYPE" lines made from them once. Metric objects made
// afresh for every request (a probe's gauges) share one description instead
// of rebuilding it. Immutable, so safe to share between threads.
struct MetricDescription {
  MetricDescription(std::string name, std::string help, MetricType type);
  std::string name, help;
  MetricType type;
  std::string text_header;
  // Whether name is a valid metric name: checked once here, not at every
  // gathering.
  bool valid_name;
};
using DescriptionPtr = std::shared_ptr<const MetricDescription>;

// A gauge's description, for the gauges of every request to share.
DescriptionPtr GaugeDescription(std::string name, std::string help);

// One gathered family: what every encoder writes. Its name, help and type
// are those of the metric's shared description, so gathering copies no text.
struct MetricFamily {
  DescriptionPtr description;  // never null
  std::vector<Sample> samples;

  const std::string& name() const { return description->name; }
  const std::string& help() const { return description->help; }
  MetricType type() const { return description->type; }
};

// Something a Registry can gather from: exactly one family, whose name is
// Name(). Collect may fail; the registry then fails the whole gathering.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::string_view Name() const = 0;
  virtual Result<MetricFamily> Collect() const = 0;
  // How many times the samples have been written: a count that grows with
  // every change, so equal counts mean equal samples. Nothing for a
  // collector whose samples change without being written (values read
  // afresh at every Collect); an answer made from it is never reused.
  virtual std::optional<std::uint64_t> Writes() const = 0;
};

// One double, starting at 0.
class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help);
  // Shares a description of type kGauge.
  explicit Gauge(DescriptionPtr description);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double value) {
    value_.store(value, std::memory_order_relaxed);
    writes_.fetch_add(1, std::memory_order_release);
  }
  // Seconds since the Unix epoch, with the fraction to the nanosecond.
  void SetToCurrentTime();
  double Value() const { return value_.load(std::memory_order_relaxed); }

  std::string_view Name() const override { return description_->name; }
  Result<MetricFamily> Collect() const override;  // never fails
  std::optional<std::uint64_t> Writes() const override { return writes_.load(std::memory_order_acquire); }

 private:
  DescriptionPtr description_;
  std::atomic<double> value_{0};
  std::atomic<std::uint64_t> writes_{0};
};

// A count that only grows; remembers when it was created.
class Counter final : public Collector {
 public:
  Counter(std::string name, std::string help);
  // Shares a description of type kCounter.
  explicit Counter(DescriptionPtr description);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Increment() { Add(1); }
  // Adds `delta`; a negative or NaN delta is ignored (a counter never falls).
  void Add(double delta);
  double Value() const { return value_.load(std::memory_order_relaxed); }
  std::chrono::system_clock::time_point Created() const { return created_; }

  std::string_view Name() const override { return description_->name; }
  Result<MetricFamily> Collect() const override;  // never fails
  std::optional<std::uint64_t> Writes() const override { return writes_.load(std::memory_order_acquire); }

 private:
  DescriptionPtr description_;
  std::atomic<double> value_{0};
  std::atomic<std::uint64_t> writes_{0};
  std::chrono::system_clock::time_point created_;
};

// The upper bounds of a histogram's buckets, ascending. Made once and shared
// by every member of a labelled histogram.
using BucketBounds = std::shared_ptr<const std::vector<double>>;
// `bounds` sorted, without NaN, duplicates or +Inf (the +Inf bucket is
// always there).
BucketBounds MakeBucketBounds(std::vector<double> bounds);

namespace detail {

// The members of labelled families. Each writes through the write count of
// its family, and fills a sample (everything but the labels).
class GaugeMember {
 public:
  struct Options {};
  GaugeMember(std::atomic<std::uint64_t>& writes, const Options&) : writes_(writes) {}
  void Set(double value) {
    value_.store(value, std::memory_order_relaxed);
    writes_.fetch_add(1, std::memory_order_release);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  void Fill(Sample& sample) const { sample.value = Value(); }
  static constexpr MetricType kType = MetricType::kGauge;

 private:
  std::atomic<double> value_{0};
  std::atomic<std::uint64_t>& writes_;
};

class CounterMember {
 public:
  struct Options {};
  CounterMember(std::atomic<std::uint64_t>& writes, const Options&);
  void Increment() { Add(1); }
  void Add(double delta);  // a negative or NaN delta is ignored
  double Value() const { return value_.load(std::memory_order_relaxed); }
  void Fill(Sample& sample) const;
  static constexpr MetricType kType = MetricType::kCounter;

 private:
  std::atomic<double> value_{0};
  std::atomic<std::uint64_t>& writes_;
  std::chrono::system_clock::time_point created_;
};

class HistogramMember {
 public:
  using Options = BucketBounds;
  HistogramMember(std::atomic<std::uint64_t>& writes, const Options& bounds);
  void Observe(double value);
  std::uint64_t Count() const;
  void Fill(Sample& sample) const;
  static constexpr MetricType kType = MetricType::kHistogram;

 private:
  BucketBounds bounds_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> counts_;  // per bound, then the +Inf bucket; not cumulative
  double sum_ = 0;
  std::atomic<std::uint64_t>& writes_;
  std::chrono::system_clock::time_point created_;
};

// Member metrics keyed by a tuple of label values, one per label name.
template <class Member>
class LabelledFamily final : public Collector {
 public:
  LabelledFamily(std::string name, std::string help, std::vector<std::string> label_names,
                 typename Member::Options options = {});
  // Shares a description of the member's type.
  LabelledFamily(DescriptionPtr description, std::vector<std::string> label_names,
                 typename Member::Options options = {});
  LabelledFamily(const LabelledFamily&) = delete;
  LabelledFamily& operator=(const LabelledFamily&) = delete;

  // Gets or creates the member for these label values, one per label name in
  // order. The reference stays valid until Reset(). A value that is not
  // valid UTF-8 is stored with each stray byte written as "\x" and two hex
  // digits, so the answer stays valid UTF-8 (which every Prometheus parser
  // requires) and two different names stay two members. A member made with
  // the wrong number of values is kept but makes Collect fail (a clear
  // error answer instead of a crash).
  Member& WithLabelValues(const std::vector<std::string>& values);
  // Removes every member. References from WithLabelValues become invalid.
  void Reset();
  std::size_t Size() const;

  std::string_view Name() const override { return description_->name; }
  // No samples when empty; an error for a malformed member (see above).
  Result<MetricFamily> Collect() const override;
  std::optional<std::uint64_t> Writes() const override { return writes_.load(std::memory_order_acquire); }

 private:
  DescriptionPtr description_;
  std::vector<std::string> label_names_;
  typename Member::Options options_;
  std::atomic<std::uint64_t> writes_{0};
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Member>> members_;
};

extern template class LabelledFamily<GaugeMember>;
extern template class LabelledFamily<CounterMember>;
extern template class LabelledFamily<HistogramMember>;

}  // namespace detail

using GaugeValue = detail::GaugeMember;
using GaugeVec = detail::LabelledFamily<detail::GaugeMember>;
using CounterVec = detail::LabelledFamily<detail::CounterMember>;
// Its options are the bucket bounds (MakeBucketBounds).
using HistogramVec = detail::LabelledFamily<detail::HistogramMember>;

// Observations counted into buckets, with their count and sum.
class Histogram final : public Collector {
 public:
  // `bounds` as MakeBucketBounds takes them.
  Histogram(std::string name, std::string help, std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value) { member_.Observe(value); }
  std::uint64_t Count() const { return member_.Count(); }

  std::string_view Name() const override { return description_->name; }
  Result<MetricFamily> Collect() const override;  // never fails
  std::optional<std::uint64_t> Writes() const override { return writes_.load(std::memory_order_acquire); }

 private:
  DescriptionPtr description_;
  std::atomic<std::uint64_t> writes_{0};
  detail::HistogramMember member_;
};

// A set of collectors. It refers to them; they must outlive it.
class Registry {
 public:
  // Fails, registering nothing, when a collector of the same name is already
  // registered.
  Status Register(const Collector& collector);
  // Registers each in order and stops at the first that fails (those
  // before it stay registered).
  Status RegisterEach(std::initializer_list<const Collector*> collectors);
  // Names of the registered collectors, in registration order.
  std::vector<std::string> Names() const;
  // Collects every registered object. Families without samples are dropped;
  // families are sorted by name (byte order), the labels of a sample by name,
  // samples by their label values compared label by label. Fails when a
  // collector fails, when two families share a name, or when a name or label
  // is malformed; the error text says which.
  Result<std::vector<MetricFamily>> Gather() const;
  // The registrations and the writes of every registered collector, summed:
  // equal generations mean that Gather gives equal families. Nothing when a
  // collector does not count its writes.
  std::optional<std::uint64_t> Generation() const;

 private:
  std::vector<const Collector*> collectors_;
};

}  // namespace mailgauge::metrics
