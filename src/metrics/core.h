// The metrics model: gauges, counters and gauge vectors, registries made per
// request, and gathering into plain family records.
//
// Metric objects know nothing of HTTP or of any registry; a Registry only
// refers to objects that outlive it, and one object may sit in several
// registries at once. Thread safety: Set/Increment/Value are atomic and may
// race freely with each other and with gathering; a GaugeVec guards its
// members with its own mutex; a Registry is used by one request (one thread)
// at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace mailgauge::metrics {

enum class MetricType { kGauge, kCounter };

struct LabelPair {
  std::string name;
  std::string value;
};

// One sample of a family. After Registry::Gather its labels are sorted by name.
struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;
  // Counters only: when the counter was created (for the protobuf forms).
  std::chrono::system_clock::time_point created{};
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
};

// One double, starting at 0.
class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help);
  // Shares a description of type kGauge.
  explicit Gauge(DescriptionPtr description);
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  // Seconds since the Unix epoch, with the fraction to the nanosecond.
  void SetToCurrentTime();
  double Value() const { return value_.load(std::memory_order_relaxed); }

  std::string_view Name() const override { return description_->name; }
  Result<MetricFamily> Collect() const override;  // never fails

 private:
  DescriptionPtr description_;
  std::atomic<double> value_{0};
};

// A count that only grows, by one at a time; remembers when it was created.
class Counter final : public Collector {
 public:
  Counter(std::string name, std::string help);
  // Shares a description of type kCounter.
  explicit Counter(DescriptionPtr description);
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Increment() { value_.fetch_add(1, std::memory_order_relaxed); }
  double Value() const { return static_cast<double>(value_.load(std::memory_order_relaxed)); }
  std::chrono::system_clock::time_point Created() const { return created_; }

  std::string_view Name() const override { return description_->name; }
  Result<MetricFamily> Collect() const override;  // never fails

 private:
  DescriptionPtr description_;
  std::atomic<std::uint64_t> value_{0};
  std::chrono::system_clock::time_point created_;
};

// A value held by a GaugeVec member; lives as long as the vector unless Reset.
class GaugeValue {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Member gauges keyed by a tuple of label values, one per label name.
class GaugeVec final : public Collector {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names);
  // Shares a description of type kGauge.
  GaugeVec(DescriptionPtr description, std::vector<std::string> label_names);
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // Gets or creates (at 0) the member for these label values, one per label
  // name in order. The reference stays valid until Reset(). A member made with
  // the wrong number of values, or with a value that is not valid UTF-8, is
  // kept but makes Collect fail (a clear error answer instead of a crash).
  GaugeValue& WithLabelValues(const std::vector<std::string>& values);
  // Removes every member. References from WithLabelValues become invalid.
  void Reset();
  std::size_t Size() const;
  // Calls visit(label_values, value) for every member in label-value order,
  // holding the vector's lock: visit must not call back into this vector.
  template <class Visit>
  void ForEachMember(Visit&& visit) const {
    std::lock_guard lock(mutex_);
    for (const auto& [values, member] : members_) visit(values, member->Value());
  }

  std::string_view Name() const override { return description_->name; }
  // No samples when empty; an error for a malformed member (see above).
  Result<MetricFamily> Collect() const override;

 private:
  DescriptionPtr description_;
  std::vector<std::string> label_names_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<GaugeValue>> members_;
};

// A set of collectors made for one request. It refers to them; they must
// outlive it.
class Registry {
 public:
  // Fails, registering nothing, when a collector of the same name is already
  // registered.
  Status Register(const Collector& collector);
  // Names of the registered collectors, in registration order.
  std::vector<std::string> Names() const;
  // Collects every registered object. Families without samples are dropped;
  // families are sorted by name (byte order), the labels of a sample by name,
  // samples by their label values compared label by label. Fails when a
  // collector fails, when two families share a name, or when a name or label
  // is malformed; the error text says which.
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  std::vector<const Collector*> collectors_;
};

}  // namespace mailgauge::metrics
