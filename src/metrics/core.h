// The metrics model: gauges, counters and gauge vectors, registries made per
// request, and gathering into plain family records.
//
// Metric objects know nothing of HTTP or of any registry; a Registry only
// refers to objects that outlive it. Thread safety: Set/Increment/value reads
// are atomic and may race freely; a GaugeVec guards its members with its own
// mutex; a Registry is used by one request (one thread) at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/status.h"

namespace mailgauge::metrics {

enum class MetricType { kGauge, kCounter };

struct LabelPair {
  std::string name;
  std::string value;
};

// One sample of a family, labels sorted by name.
struct Sample {
  std::vector<LabelPair> labels;
  double value = 0;
  // Counters only: when the counter was created (for the protobuf forms).
  std::chrono::system_clock::time_point created{};
};

// One gathered family: what every encoder writes.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Sample> samples;
};

// Something a Registry can gather from.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual MetricFamily Collect() const = 0;
};

class Gauge final : public Collector {
 public:
  Gauge(std::string name, std::string help);
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  // Seconds since the Unix epoch, with the fraction to the nanosecond.
  void SetToCurrentTime();
  double Value() const { return value_.load(std::memory_order_relaxed); }
  MetricFamily Collect() const override;

 private:
  std::string name_, help_;
  std::atomic<double> value_{0};
};

class Counter final : public Collector {
 public:
  Counter(std::string name, std::string help);
  void Increment() { value_.fetch_add(1, std::memory_order_relaxed); }
  double Value() const { return static_cast<double>(value_.load(std::memory_order_relaxed)); }
  MetricFamily Collect() const override;

 private:
  std::string name_, help_;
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

class GaugeVec final : public Collector {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names);
  // Gets or creates (at 0) the member for these label values, one per label
  // name in order. The reference stays valid until Reset().
  GaugeValue& WithLabelValues(const std::vector<std::string>& values);
  // Removes every member.
  void Reset();
  MetricFamily Collect() const override;  // no samples when empty

 private:
  std::string name_, help_;
  std::vector<std::string> label_names_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<GaugeValue>> members_;
};

// A set of collectors made for one request.
class Registry {
 public:
  // Fails when a family of the same name is already registered.
  Status Register(const Collector& collector);
  // Families without samples dropped; families sorted by name, samples by
  // label values. An error when a collector misbehaves.
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  std::vector<const Collector*> collectors_;
};

}  // namespace mailgauge::metrics
