/*
 * Keeps metric values and turns them into checked, sorted families. A write changes the value
 * first and then raises a write count, which labelled members share with their family. Collect
 * copies the current values into a MetricFamily, and Registry::Gather collects from each
 * registered object, orders the result and rejects malformed or repeated entries.
 * Registry::Generation sums the write counts. To tie an answer to a generation, read Generation
 * before Gather: read afterwards, it could already count a write that the gathered samples lack.
 */
#include "metrics/core.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "metrics/text_format.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace mailgauge::metrics {
namespace {

bool IsNameStart(char c, bool colon_ok) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon_ok && c == ':');
}

// colon_ok is true for metric names and false for label names. A digit is refused only in first
// place: "2xx" fails and "_2xx" passes.
bool IsValidName(std::string_view name, bool colon_ok) {
  if (name.empty() || !IsNameStart(name[0], colon_ok)) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return IsNameStart(c, colon_ok) || (c >= '0' && c <= '9'); });
}

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Needs each sample's labels already sorted by name, because a repeated name is looked for only
// between neighbours. The family name itself was judged once, when its description was built.
Status CheckFamily(const MetricFamily& family) {
  if (!family.description->valid_name) {
    return Status::Error("collected metric family " + Quote(family.name()) + " has an invalid name");
  }
  for (const Sample& sample : family.samples) {
    for (std::size_t i = 0; i < sample.labels.size(); ++i) {
      const LabelPair& label = sample.labels[i];
      // Prometheus reserves label names that begin with "__" for internal use, so they fail even
      // when their characters are valid.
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

// Orders by values alone, so it expects the samples of a family to carry the same label names in
// the same order. The first difference decides: ("a", "z") comes before ("b", "a"). When one list
// is a prefix of the other, the shorter comes first.
bool LabelValuesLess(const Sample& a, const Sample& b) {
  const std::size_t n = std::min(a.labels.size(), b.labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
  }
  return a.labels.size() < b.labels.size();
}

// Compares position by position, so the same labels in another order count as different; Gather
// sorts them beforehand.
bool SameLabels(const Sample& a, const Sample& b) {
  if (a.labels.size() != b.labels.size()) return false;
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name || a.labels[i].value != b.labels[i].value) return false;
  }
  return true;
}

MetricFamily FamilyOf(const DescriptionPtr& d) { return MetricFamily{d, {}}; }

std::chrono::system_clock::time_point Now() { return std::chrono::system_clock::now(); }

// A label value as a family stores it: valid UTF-8 as it is; in anything
// else each byte that is not part of a valid sequence becomes "\x" and two
// hex digits, as in the log lines. Prometheus parsers accept only UTF-8, and
// names from DNS or a peer's certificate can be any bytes; escaping keeps
// two such names apart where a replacement character would merge them.
std::string LabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  std::size_t at = 0;
  while (at < value.size()) {
    const util::Rune rune = util::DecodeRune(value.substr(at));
    if (rune.valid) {
      out.append(value.substr(at, rune.size));
    } else {
      // An escape turns one byte into four characters: the bytes 'a', 0x80, 'b' become the six
      // characters a\x80b.
      util::AppendHexEscape(out, 'x', static_cast<unsigned char>(value[at]));
    }
    at += rune.size;
  }
  return out;
}

bool AllValidUtf8(const std::vector<std::string>& values) {
  return std::all_of(values.begin(), values.end(), [](const std::string& v) { return util::IsValidUtf8(v); });
}

}  // namespace

// text_header and valid_name are computed from the members, not from the parameters, which have
// been moved from by then. This relies on name, help and type being declared before them in the
// struct.
MetricDescription::MetricDescription(std::string name_in, std::string help_in, MetricType type_in)
    : name(std::move(name_in)),
      help(std::move(help_in)),
      type(type_in),
      text_header(TextFamilyHeader(name, help, type)),
      valid_name(IsValidName(name, /*colon_ok=*/true)) {}

DescriptionPtr GaugeDescription(std::string name, std::string help) {
  return std::make_shared<const MetricDescription>(std::move(name), std::move(help), MetricType::kGauge);
}

Gauge::Gauge(std::string name, std::string help)
    : Gauge(std::make_shared<const MetricDescription>(std::move(name), std::move(help),
                                                      MetricType::kGauge)) {}
// The description must not be null: Name() dereferences it, and the collected families share it.
Gauge::Gauge(DescriptionPtr description) : description_(std::move(description)) {}

void Gauge::SetToCurrentTime() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  // Dividing nanoseconds instead of whole seconds keeps the fraction: 1500000000 ns gives 1.5.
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
Counter::Counter(DescriptionPtr description) : description_(std::move(description)), created_(Now()) {}

void Counter::Add(double delta) {
  // Written as a negated >= because comparisons with NaN are false, so NaN is turned away along
  // with negative values. Zero passes and still counts as a write.
  if (!(delta >= 0)) return;
  value_.fetch_add(delta, std::memory_order_relaxed);
  // Comes after the value and with release order, so a thread whose acquire load in Writes() sees
  // this increment also sees the new value.
  writes_.fetch_add(1, std::memory_order_release);
}

Result<MetricFamily> Counter::Collect() const {
  MetricFamily family = FamilyOf(description_);
  family.samples.push_back(Sample{{}, Value(), created_});
  return family;
}

BucketBounds MakeBucketBounds(std::vector<double> bounds) {
  // NaN has to go before the sort, since it breaks the ordering std::sort requires, and the sort
  // has to come before std::unique, which drops only neighbouring duplicates. For example {5, 1,
  // NaN, 1, +Inf} becomes {5, 1, 1} and then {1, 5}.
  std::erase_if(bounds, [](double b) { return std::isnan(b) || b == std::numeric_limits<double>::infinity(); });
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  return std::make_shared<const std::vector<double>>(std::move(bounds));
}

// member_ keeps a reference to this object's writes_, which is declared before it and so is built
// first and destroyed last.
Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : description_(std::make_shared<const MetricDescription>(std::move(name), std::move(help),
                                                             MetricType::kHistogram)),
      member_(writes_, MakeBucketBounds(std::move(bounds))) {}

Result<MetricFamily> Histogram::Collect() const {
  MetricFamily family = FamilyOf(description_);
  family.samples.emplace_back();
  member_.Fill(family.samples.back());
  return family;
}

namespace detail {

CounterMember::CounterMember(std::atomic<std::uint64_t>& writes, const Options&) : writes_(writes), created_(Now()) {}

// Same rule as Counter::Add, but the count raised is the family's, so a write to one member
// changes Writes() for the whole family.
void CounterMember::Add(double delta) {
  if (!(delta >= 0)) return;
  value_.fetch_add(delta, std::memory_order_relaxed);
  writes_.fetch_add(1, std::memory_order_release);
}

void CounterMember::Fill(Sample& sample) const {
  sample.value = Value();
  sample.created = created_;
}

// Null bounds, which is what a labelled family's default options give, mean no finite buckets.
// counts_ has one slot more than there are bounds, the last being +Inf: bounds {1, 5} make three
// slots.
HistogramMember::HistogramMember(std::atomic<std::uint64_t>& writes, const Options& bounds)
    : bounds_(bounds ? bounds : MakeBucketBounds({})),
      counts_(bounds_->size() + 1, 0),
      writes_(writes),
      created_(Now()) {}

// With bounds {1, 5}, a value of 1 goes to slot 0, 3 to slot 1 and 9 to slot 2, the +Inf slot. The
// search needs no lock because the bounds never change.
void HistogramMember::Observe(double value) {
  // The first bucket whose bound is at least the value; NaN lands in +Inf.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(bounds_->begin(), bounds_->end(), value) - bounds_->begin());
  {
    std::lock_guard lock(mutex_);
    // The explicit NaN test is needed because lower_bound finds no bound less than NaN and would
    // return slot 0.
    ++counts_[std::isnan(value) ? bounds_->size() : bucket];
    // Added under the same lock as the count, so Fill sees both or neither. One NaN observation
    // leaves the sum NaN from then on.
    sum_ += value;
  }
  writes_.fetch_add(1, std::memory_order_release);
}

std::uint64_t HistogramMember::Count() const {
  std::lock_guard lock(mutex_);
  std::uint64_t count = 0;
  for (std::uint64_t c : counts_) count += c;
  return count;
}

// Turns the separate slot counts into running totals. With bounds {1, 5} and counts {2, 3, 4}, the
// buckets get 2 and 5, and sample_count gets 9.
void HistogramMember::Fill(Sample& sample) const {
  sample.created = created_;
  sample.buckets.resize(bounds_->size());
  std::lock_guard lock(mutex_);
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < bounds_->size(); ++i) {
    below += counts_[i];
    sample.buckets[i] = Bucket{(*bounds_)[i], below};
  }
  sample.sample_count = below + counts_.back();
  sample.sample_sum = sum_;
}

template <class Member>
LabelledFamily<Member>::LabelledFamily(std::string name, std::string help, std::vector<std::string> label_names,
                                       typename Member::Options options)
    : LabelledFamily(std::make_shared<const MetricDescription>(std::move(name), std::move(help), Member::kType),
                     std::move(label_names), std::move(options)) {}

template <class Member>
LabelledFamily<Member>::LabelledFamily(DescriptionPtr description, std::vector<std::string> label_names,
                                       typename Member::Options options)
    : description_(std::move(description)), label_names_(std::move(label_names)), options_(std::move(options)) {}

template <class Member>
Member& LabelledFamily<Member>::WithLabelValues(const std::vector<std::string>& values) {
  std::vector<std::string> escaped;
  const bool valid = AllValidUtf8(values);
  // One invalid value sends the whole tuple through LabelValue, which leaves the valid ones
  // unchanged. When all are valid, the lookup uses the caller's vector without copying it.
  if (!valid) {
    for (const std::string& v : values) escaped.push_back(LabelValue(v));
  }
  const std::vector<std::string>& key = valid ? values : escaped;
  std::lock_guard lock(mutex_);
  auto it = members_.find(key);
  if (it == members_.end()) {
    it = members_.emplace(key, std::make_unique<Member>(writes_, options_)).first;
    // A new member is a new sample even before anything is set on it, so creating one counts as a
    // write.
    writes_.fetch_add(1, std::memory_order_release);
  }
  return *it->second;
}

template <class Member>
void LabelledFamily<Member>::Reset() {
  std::lock_guard lock(mutex_);
  members_.clear();
  // The count goes up and does not restart at zero, so a family that was emptied cannot repeat an
  // earlier count.
  writes_.fetch_add(1, std::memory_order_release);
}

template <class Member>
std::size_t LabelledFamily<Member>::Size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

template <class Member>
Result<MetricFamily> LabelledFamily<Member>::Collect() const {
  MetricFamily family = FamilyOf(description_);
  // Held for the whole walk, so no member is added or removed midway. Writes to existing members
  // do not take this mutex and may still land between two Fill calls.
  std::lock_guard lock(mutex_);
  family.samples.reserve(members_.size());
  for (const auto& [values, member] : members_) {
    // Must precede the pairing below, which indexes label_names_ by position: three values against
    // two names would read past its end.
    if (values.size() != label_names_.size()) {
      return Status::Error("metric " + Quote(description_->name) + " has " + std::to_string(values.size()) +
                           " label values but " + std::to_string(label_names_.size()) +
                           " label names");
    }
    Sample sample;
    member->Fill(sample);
    sample.labels.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) sample.labels.push_back(LabelPair{label_names_[i], values[i]});
    family.samples.push_back(std::move(sample));
  }
  return family;
}

// The member functions are defined in this file and the header declares these instantiations
// extern, so a new member type needs a line in both places or it will not link.
template class LabelledFamily<GaugeMember>;
template class LabelledFamily<CounterMember>;
template class LabelledFamily<HistogramMember>;

}  // namespace detail

Status Registry::Register(const Collector& collector) {
  for (const Collector* existing : collectors_) {
    // Registering the same object twice fails here too, since its name matches itself.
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

Status Registry::RegisterEach(std::initializer_list<const Collector*> collectors) {
  // The pointers must not be null, as each is dereferenced.
  for (const Collector* collector : collectors) {
    if (Status status = Register(*collector); !status.ok()) return status;
  }
  return Status::Ok();
}

std::optional<std::uint64_t> Registry::Generation() const {
  // Each registration counts too, so a registry that gains a collector
  // never repeats an earlier generation.
  std::uint64_t sum = collectors_.size();
  for (const Collector* c : collectors_) {
    const std::optional<std::uint64_t> writes = c->Writes();
    // One collector without a count leaves the whole registry without a generation, because its
    // changes would not show in the sum.
    if (!writes) return std::nullopt;
    // Counts only grow, so a rise in one cannot be cancelled by a fall in another. Two collectors
    // with 3 and 4 writes give 2 + 3 + 4 = 9.
    sum += *writes;
  }
  return sum;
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
    // Skipped before the checks, so a family without samples, such as a labelled one with no
    // members yet, raises no error about its name.
    if (family.samples.empty()) continue;
    // A registry holds a handful of families: a linear scan beats a set.
    const bool seen = std::any_of(families.begin(), families.end(),
                                  [&](const MetricFamily& f) { return f.name() == family.name(); });
    if (seen) {
      return Status::Error("a metric family named " + Quote(family.name()) +
                           " was collected more than once");
    }
    // Sorting the labels comes first because CheckFamily, LabelValuesLess and SameLabels all
    // compare by position.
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
    // Looks only at neighbours, so it has to follow the sort, which brings samples with equal
    // label values together.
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
  // Names are distinct by now, so an unstable sort still gives one fixed order. Families named b,
  // c, a give the positions {2, 0, 1}.
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return families[a].name() < families[b].name(); });
  std::vector<MetricFamily> sorted;
  sorted.reserve(families.size());
  // The families are moved from only after the sort is done, because its comparison reads their
  // names.
  for (std::uint32_t i : order) sorted.push_back(std::move(families[i]));
  return sorted;
}

}  // namespace mailgauge::metrics
