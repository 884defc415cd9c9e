#include "metrics/core.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "metrics/text_format.h"
#include "util/utf8.h"

namespace mailgauge::metrics {
namespace {

bool IsNameStart(char c, bool colon_ok) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_ok && c == ':');
}

bool IsValidName(std::string_view name, bool colon_ok) {
  if (name.empty() || !IsNameStart(name[0], colon_ok)) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return IsNameStart(c, colon_ok) || (c >= '0' && c <= '9'); });
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

Status CheckFamily(const MetricFamily& family) {
  if (!family.description->valid_name) {
    return Status::Error("collected metric family " + Quote(family.name()) + " has an invalid name");
  }
  for (const Sample& sample : family.samples) {
    for (std::size_t i = 0; i < sample.labels.size(); ++i) {
      const LabelPair& label = sample.labels[i];
      if (!IsValidName(label.name, /*colon_ok=*/false) || label.name.starts_with("__")) {
        return Status::Error("collected metric " + Quote(family.name()) + " has an invalid label name " +
                             Quote(label.name));
      }
      if (i > 0 && sample.labels[i - 1].name == label.name) {
        return Status::Error("collected metric " + Quote(family.name()) + " has the label " +
                             Quote(label.name) + " more than once");
      }
    }
  }
  return Status::Ok();
}

bool LabelValuesLess(const Sample& a, const Sample& b) {
  const std::size_t n = std::min(a.labels.size(), b.labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return a.labels.size() < b.labels.size();
}

bool SameLabels(const Sample& a, const Sample& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name || a.labels[i].value != b.labels[i].value) return false;
  }
  return true;
}

MetricFamily FamilyOf(const DescriptionPtr& d) { return MetricFamily{d, {}}; }

}  // namespace

MetricDescription::MetricDescription(std::string name_in, std::string help_in, MetricType type_in)
    : name(std::move(name_in)),
      help(std::move(help_in)),
      type(type_in),
      text_header(TextFamilyHeader(name, help, type)),
      valid_name(IsValidName(name, /*colon_ok=*/true)) {}

Gauge::Gauge(std::string name, std::string help)
    : Gauge(std::make_shared<const MetricDescription>(std::move(name), std::move(help),
                                                      MetricType::kGauge)) {}
Gauge::Gauge(DescriptionPtr description) : description_(std::move(description)) {}

void Gauge::SetToCurrentTime() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Set(static_cast<double>(ns) / 1e9);
}

Result<MetricFamily> Gauge::Collect() const {
  MetricFamily family = FamilyOf(description_);
  family.samples.push_back(Sample{{}, Value(), {}});
  return family;
}

Counter::Counter(std::string name, std::string help)
    : Counter(std::make_shared<const MetricDescription>(std::move(name), std::move(help),
                                                        MetricType::kCounter)) {}
Counter::Counter(DescriptionPtr description)
    : description_(std::move(description)), created_(std::chrono::system_clock::now()) {}

Result<MetricFamily> Counter::Collect() const {
  MetricFamily family = FamilyOf(description_);
  family.samples.push_back(Sample{{}, Value(), created_});
  return family;
}

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
    : GaugeVec(std::make_shared<const MetricDescription>(std::move(name), std::move(help),
                                                         MetricType::kGauge),
               std::move(label_names)) {}
GaugeVec::GaugeVec(DescriptionPtr description, std::vector<std::string> label_names)
    : description_(std::move(description)), label_names_(std::move(label_names)) {}

GaugeValue& GaugeVec::WithLabelValues(const std::vector<std::string>& values) {
  std::lock_guard lock(mutex_);
  auto it = members_.find(values);
  if (it == members_.end()) {
    it = members_.emplace(values, std::make_unique<GaugeValue>()).first;
  }
  return *it->second;
}

void GaugeVec::Reset() {
  std::lock_guard lock(mutex_);
  members_.clear();
}

std::size_t GaugeVec::Size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

Result<MetricFamily> GaugeVec::Collect() const {
  MetricFamily family = FamilyOf(description_);
  std::lock_guard lock(mutex_);
  family.samples.reserve(members_.size());
  for (const auto& [values, member] : members_) {
    if (values.size() != label_names_.size()) {
      return Status::Error("metric " + Quote(description_->name) + " has " + std::to_string(values.size()) +
                           " label values but " + std::to_string(label_names_.size()) +
                           " label names");
    }
    Sample sample;
    sample.value = member->Value();
    sample.labels.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!util::IsValidUtf8(values[i])) {
        return Status::Error("label value for " + Quote(label_names_[i]) + " of metric " +
                             Quote(description_->name) + " is not valid UTF-8");
      }
      sample.labels.push_back(LabelPair{label_names_[i], values[i]});
    }
    family.samples.push_back(std::move(sample));
  }
  return family;
}

Status Registry::Register(const Collector& collector) {
  for (const Collector* existing : collectors_) {
    if (existing->Name() == collector.Name()) {
      return Status::Error("a collector named " + Quote(collector.Name()) +
                           " is already registered");
    }
  }
  // A request's registry holds at most a few dozen: grow once, not five times.
  if (collectors_.empty()) collectors_.reserve(16);
  collectors_.push_back(&collector);
  return Status::Ok();
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  for (const Collector* c : collectors_) names.emplace_back(c->Name());
  return names;
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<MetricFamily> families;
  families.reserve(collectors_.size());
  for (const Collector* collector : collectors_) {
    Result<MetricFamily> collected = collector->Collect();
    if (!collected.ok()) return collected.status();
    MetricFamily& family = collected.value();
    if (family.samples.empty()) continue;
    // A registry holds a handful of families: a linear scan beats a set.
    const bool seen = std::any_of(families.begin(), families.end(),
                                  [&](const MetricFamily& f) { return f.name() == family.name(); });
    if (seen) {
      return Status::Error("a metric family named " + Quote(family.name()) +
                           " was collected more than once");
    }
    for (Sample& sample : family.samples) {
      if (sample.labels.size() > 1) {
        std::sort(sample.labels.begin(), sample.labels.end(),
                  [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
      }
    }
    if (Status s = CheckFamily(family); !s.ok()) return s;
    // stable_sort takes a scratch buffer from the heap even for one element.
    if (family.samples.size() > 1) {
      std::stable_sort(family.samples.begin(), family.samples.end(), LabelValuesLess);
    }
    for (std::size_t i = 1; i < family.samples.size(); ++i) {
      if (SameLabels(family.samples[i - 1], family.samples[i])) {
        return Status::Error("metric " + Quote(family.name()) +
                             " was collected more than once with the same label values");
      }
    }
    families.push_back(std::move(family));
  }
  // Sort positions rather than the families themselves: moving a family
  // costs far more than moving an index, and each is then moved only once.
  std::vector<std::uint32_t> order(families.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return families[a].name() < families[b].name(); });
  std::vector<MetricFamily> sorted;
  sorted.reserve(families.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(families[i]));
  return sorted;
}

}  // namespace mailgauge::metrics
