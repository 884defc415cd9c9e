/*
 * Checks the metric types, the registry that gathers them and the exporter's process-wide set by
 * reading the structures directly, with no encoding in between. Values are written to gauges,
 * counters, histograms or labelled vectors, and Gather() then collects from the registered
 * objects, validates and sorts the result, or returns an error. Registered objects stay live:
 * later writes to them move the registry's generation, so they have to outlive its use of them.
 * Where a wanted family or error is easier to state outright, a collector with a fixed result
 * stands in. Tests that use Exporter() share its state with the rest of the process.
 */
#include "metrics/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "metrics/metrics.h"

namespace mailgauge::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the samples exactly as given, unchecked and unsorted, so a test can hand the registry a
// family that breaks its rules. The type is fixed to gauge.
MetricFamily Family(std::string name, std::string help, std::vector<Sample> samples) {
  return {std::make_shared<const MetricDescription>(std::move(name), std::move(help), MetricType::kGauge),
          std::move(samples)};
}

std::vector<std::string> FamilyNames(const std::vector<MetricFamily>& families) {
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name());
  return names;
}

// Keeps the order in which the sample stores its labels, so a comparison against the result also
// checks the label order.
std::vector<std::string> LabelValues(const Sample& s) {
  std::vector<std::string> values;
  for (const auto& l : s.labels) values.push_back(l.value);
  return values;
}

// A collector that reports whatever family (or error) it is given.
class FixedCollector : public Collector {
 public:
  FixedCollector(std::string name, Result<MetricFamily> result)
      : name_(std::move(name)), result_(std::move(result)) {}
  std::string_view Name() const override { return name_; }
  Result<MetricFamily> Collect() const override { return result_; }
  // A constant count is right here because the stored result cannot change after construction.
  // Such a collector therefore never moves the generation by itself.
  std::optional<std::uint64_t> Writes() const override { return 0; }

 private:
  std::string name_;
  Result<MetricFamily> result_;
};

TEST(RegistryTest, SortsFamiliesSamplesAndLabelsAndDropsEmptyVectors) {
  Gauge zeta("zeta", "z");
  // No member is ever requested from this vector, so it has no samples and its family must be
  // missing from the gathered list.
  GaugeVec empty("alpha_empty", "never used", {"x"});
  GaugeVec pairs("beta", "b", {"z_label", "a_label"});
  // Values are given in the declared order, z_label before a_label. {"2", "x"} therefore means
  // z_label="2" and a_label="x", and comes back as ("x", "2") once the labels are sorted by name.
  pairs.WithLabelValues({"2", "x"}).Set(3);
  pairs.WithLabelValues({"10", "y"}).Set(2);
  pairs.WithLabelValues({"10", "b"}).Set(1);
  Counter gamma("Gamma_total", "upper case sorts first");

  Registry registry;
  for (const Collector* c : std::initializer_list<const Collector*>{&zeta, &empty, &pairs, &gamma}) {
    ASSERT_TRUE(registry.Register(*c).ok());
  }
  auto gathered = registry.Gather();
  ASSERT_TRUE(gathered.ok()) << gathered.status().message();
  // Byte order puts "G" (0x47) before "b" (0x62). An order that ignored case would put beta first.
  EXPECT_THAT(FamilyNames(*gathered), ElementsAre("Gamma_total", "beta", "zeta"));

  const MetricFamily& beta = (*gathered)[1];
  ASSERT_EQ(beta.samples.size(), 3u);
  // Labels by name (a_label first), then samples by values label by label:
  // byte order, so "10" < "2".
  EXPECT_EQ(beta.samples[0].labels[0].name, "a_label");
  EXPECT_THAT(LabelValues(beta.samples[0]), ElementsAre("b", "10"));
  // If z_label were compared first, both "10" samples would come ahead of this one and the order
  // would be b, y, x.
  EXPECT_THAT(LabelValues(beta.samples[1]), ElementsAre("x", "2"));
  EXPECT_THAT(LabelValues(beta.samples[2]), ElementsAre("y", "10"));
  // This value was set first but its sample ends up second, which shows that values move together
  // with their labels when samples are sorted.
  EXPECT_EQ(beta.samples[1].value, 3);

  EXPECT_EQ((*gathered)[0].type(), MetricType::kCounter);
  EXPECT_EQ((*gathered)[0].samples[0].created, gamma.Created());
}

TEST(RegistryTest, RejectsASecondCollectorOfTheSameName) {
  Gauge a("same", "one"), b("same", "two");
  Registry registry;
  ASSERT_TRUE(registry.Register(a).ok());
  Status s = registry.Register(b);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("\"same\""));
  // The refused gauge leaves no trace: the name is listed once, from the first registration.
  EXPECT_THAT(registry.Names(), ElementsAre("same"));
}

// Each case gets past Register and must fail only in Gather, with a message that names the cause.
// The collectors belong to the case, so they outlive the registry built for it in the loop.
TEST(RegistryTest, GatherFailures) {
  MetricFamily dup = Family("dup", "h", {Sample{}});
  MetricFamily bad_name = Family("1bad", "h", {Sample{}});
  MetricFamily bad_label = Family("ok", "h", {Sample{{{"__reserved", "v"}}, 1, {}}});
  MetricFamily twice = Family("twice", "h", {Sample{{{"a", "v"}}, 1, {}}, Sample{{{"a", "v"}}, 2, {}}});
  struct Case {
    const char* what;
    std::vector<FixedCollector> collectors;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"collector fails", {}, "boom"});
  cases.back().collectors.emplace_back("x", Status::Error("boom"));
  cases.push_back({"two families of one name", {}, "\"dup\" was collected more than once"});
  cases.back().collectors.emplace_back("dup", dup);
  // The second collector has a name of its own, because a repeated collector name would already be
  // refused by Register. The clash lies in the family names, which are known only after
  // collecting.
  cases.back().collectors.emplace_back("other", dup);
  cases.push_back({"invalid family name", {}, "\"1bad\" has an invalid name"});
  cases.back().collectors.emplace_back("1bad", bad_name);
  cases.push_back({"reserved label name", {}, "invalid label name \"__reserved\""});
  cases.back().collectors.emplace_back("ok", bad_label);
  cases.push_back({"same labels twice", {}, "same label values"});
  cases.back().collectors.emplace_back("twice", twice);

  for (const Case& c : cases) {
    Registry registry;
    for (const auto& collector : c.collectors) ASSERT_TRUE(registry.Register(collector).ok());
    auto gathered = registry.Gather();
    ASSERT_FALSE(gathered.ok()) << c.what;
    EXPECT_THAT(gathered.status().message(), HasSubstr(c.error)) << c.what;
  }
}

TEST(GaugeVecTest, MalformedMembersFailCollectInsteadOfCrashing) {
  GaugeVec wrong_count("v", "h", {"a", "b"});
  // The wrong number of values is accepted here and the returned member is usable. The mismatch is
  // reported by Collect, so a caller who only writes sees no error.
  wrong_count.WithLabelValues({"only one"}).Set(1);
  auto collected = wrong_count.Collect();
  ASSERT_FALSE(collected.ok());
  EXPECT_THAT(collected.status().message(), HasSubstr("1 label values but 2 label names"));
}

// Names from DNS or a certificate can be any bytes; a family keeps them as
// valid UTF-8, each stray byte as \x and two hex digits, and stays one
// member per name.
TEST(GaugeVecTest, LabelValuesThatAreNotUtf8AreEscaped) {
  GaugeVec vec("v", "h", {"a"});
  const struct {
    std::string raw;
    std::string stored;
  } cases[] = {
      {"\xC3\x28", "\\xc3("},
      {"mx.\xFF\xFE" "example", "mx.\\xff\\xfeexample"},
      {"\xC3", "\\xc3"},
      {"\xC4", "\\xc4"},  // not merged with the one above
      {"\xE2\x82", "\\xe2\\x82"},  // a sequence cut short
      {"证书 ok", "证书 ok"},
  };
  for (const auto& c : cases) vec.WithLabelValues({c.raw}).Set(1);
  // The raw bytes are escaped before the lookup, so this finds the first case's member and
  // overwrites its 1 with 2. A lookup that missed it would leave seven samples instead of six.
  vec.WithLabelValues({"\xC3\x28"}).Set(2);  // the same member again
  auto collected = vec.Collect();
  ASSERT_TRUE(collected.ok()) << collected.status().message();
  ASSERT_EQ(collected->samples.size(), std::size(cases));
  std::vector<std::string> stored;
  for (const Sample& s : collected->samples) stored.push_back(s.labels.at(0).value);
  // Looks for the value anywhere in the list, so the test does not depend on the order in which
  // Collect returns the members.
  for (const auto& c : cases) EXPECT_THAT(stored, ::testing::Contains(c.stored)) << c.stored;
  EXPECT_EQ(vec.WithLabelValues({"\xC3\x28"}).Value(), 2);
}

TEST(HistogramTest, CountsIntoCumulativeBuckets) {
  const double inf = std::numeric_limits<double>::infinity();
  // Unsorted, repeated, NaN and +Inf bounds are tidied: +Inf is always there.
  Histogram h("latency_seconds", "h", {5, 0.5, 1, 0.5, std::nan(""), inf});
  // At most 0.5: the values 0.5 and -1, so 2. At most 1: also 0.7 and 1.0, so 4. Nothing lies
  // between 1 and 5, so that bucket stays at 4. The values 10 and +Inf show up only in the total
  // of 6.
  for (double v : {0.5, 0.7, 1.0, 10.0, -1.0, inf}) h.Observe(v);
  auto collected = h.Collect();
  ASSERT_TRUE(collected.ok());
  EXPECT_EQ(collected->type(), MetricType::kHistogram);
  const Sample& s = collected->samples.at(0);
  ASSERT_EQ(s.buckets.size(), 3u);
  const std::pair<double, std::uint64_t> want[] = {{0.5, 2}, {1, 4}, {5, 4}};  // a bound counts as "at most"
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.buckets[i].upper_bound, want[i].first) << i;
    EXPECT_EQ(s.buckets[i].cumulative_count, want[i].second) << i;
  }
  EXPECT_EQ(s.sample_count, 6u);
  EXPECT_EQ(h.Count(), 6u);
  // A single infinite observation makes the sum infinite, whatever the other values are.
  EXPECT_EQ(s.sample_sum, inf);
  EXPECT_LE(s.created, std::chrono::system_clock::now());

  HistogramVec vec("rtt_seconds", "h", {"mx"}, MakeBucketBounds({1, 2}));
  vec.WithLabelValues({"a"}).Observe(1.5);
  vec.WithLabelValues({"b"}).Observe(0.5);
  vec.WithLabelValues({"b"}).Observe(3);
  collected = vec.Collect();
  ASSERT_TRUE(collected.ok());
  ASSERT_EQ(collected->samples.size(), 2u);
  const Sample& b = collected->samples[1];
  EXPECT_EQ(b.labels.at(0).value, "b");
  // For member b, 0.5 falls in the first bucket and 3 lies above the last bound of 2. Both
  // cumulative counts are therefore 1, while the count is 2 and the sum 3.5.
  EXPECT_EQ(b.buckets.at(0).cumulative_count, 1u);
  EXPECT_EQ(b.buckets.at(1).cumulative_count, 1u);
  EXPECT_EQ(b.sample_count, 2u);
  EXPECT_EQ(b.sample_sum, 3.5);
}

// The generation is what the metrics path's answers are filed under: every
// kind of write, and every registration, must move it.
TEST(RegistryTest, GenerationMovesWithEveryWrite) {
  Gauge gauge("g", "h");
  Counter counter("c_total", "h");
  GaugeVec gauges("gv", "h", {"l"});
  CounterVec counters("cv_total", "h", {"l"});
  Histogram histogram("hist", "h", {1});
  HistogramVec histograms("hv", "h", {"l"}, MakeBucketBounds({1}));
  Registry registry;
  for (const Collector* c : std::initializer_list<const Collector*>{&gauge, &counter, &gauges, &counters,
                                                                     &histogram, &histograms}) {
    ASSERT_TRUE(registry.Register(*c).ok());
  }
  // Created before the first reading of the generation, so the "gauge member" step below measures
  // a plain write and not the creation of a member. The reference must not be used after Reset(),
  // which empties the vector; that is why "reset" is the last write.
  GaugeValue& member = gauges.WithLabelValues({"x"});
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"gauge", [&] { gauge.Set(0); }},  // the same value is still a write
      {"gauge time", [&] { gauge.SetToCurrentTime(); }},
      {"counter", [&] { counter.Increment(); }},
      {"counter add", [&] { counter.Add(0.25); }},
      {"new gauge member", [&] { gauges.WithLabelValues({"y"}); }},
      {"gauge member", [&] { member.Set(3); }},
      {"counter member", [&] { counters.WithLabelValues({"x"}).Increment(); }},
      {"histogram", [&] { histogram.Observe(0.5); }},
      {"histogram member", [&] { histograms.WithLabelValues({"x"}).Observe(2); }},
      {"reset", [&] { gauges.Reset(); }},
  };
  std::optional<std::uint64_t> last = registry.Generation();
  ASSERT_TRUE(last);
  // Each write is compared with the reading taken just before it, so one kind of write that goes
  // uncounted fails under its own name and is not hidden by its neighbours. Only growth is
  // required, not a step of one.
  for (const auto& [what, write] : writes) {
    write();
    const std::optional<std::uint64_t> now = registry.Generation();
    ASSERT_TRUE(now) << what;
    EXPECT_GT(*now, *last) << what;
    last = now;
  }
  EXPECT_EQ(registry.Generation(), last) << "reading moves nothing";
  // A counter never falls: such an add is no write.
  counter.Add(-1);
  EXPECT_EQ(registry.Generation(), last);

  Gauge late("late", "h");
  ASSERT_TRUE(registry.Register(late).ok());
  EXPECT_GT(*registry.Generation(), *last);

  // A collector that cannot count its writes makes the generation unknown.
  class Uncounted : public FixedCollector {
   public:
    using FixedCollector::FixedCollector;
    std::optional<std::uint64_t> Writes() const override { return std::nullopt; }
  } uncounted("u", Status::Error("unused"));
  // One such collector is enough to make the whole registry's generation empty, so this step has
  // to come after all the comparisons above.
  ASSERT_TRUE(registry.Register(uncounted).ok());
  EXPECT_FALSE(registry.Generation());
}

TEST(GaugeVecTest, GetOrCreateAndResetUnderConcurrentGathering) {
  GaugeVec vec("v", "h", {"k"});
  Registry registry;
  ASSERT_TRUE(registry.Register(vec).ok());
  std::atomic<bool> stop{false};
  // Gathers without pause until told to stop, so collecting overlaps with members being created
  // and removed. A failed ASSERT returns from this lambda only; the main thread still finishes its
  // loop and joins.
  std::thread gatherer([&] {
    while (!stop) ASSERT_TRUE(registry.Gather().ok());
  });
  for (int round = 0; round < 2000; ++round) {
    // Five rounds in a row give five different keys out of seven, and Reset runs every fifth
    // round. Each call in this loop therefore creates a member, and the gatherer keeps meeting a
    // changing set.
    vec.WithLabelValues({std::to_string(round % 7)}).Set(round);
    if (round % 5 == 0) vec.Reset();
  }
  // Must come before the join, since the gathering loop has no other regular way to end.
  stop = true;
  gatherer.join();

  // The last Reset in the loop was in round 1995, so the members of rounds 1996 to 1999 are still
  // there and would spoil the size check below.
  vec.Reset();
  vec.WithLabelValues({"a"}).Set(1);
  vec.WithLabelValues({"a"}).Set(4);  // same member, not a second one
  EXPECT_EQ(vec.Size(), 1u);
  EXPECT_EQ(vec.WithLabelValues({"a"}).Value(), 4);
}

TEST(ExporterMetricsTest, ProcessWideSetStartsWithBuildInfo) {
  ExporterMetrics& m = Exporter();
  EXPECT_EQ(&m, &Exporter());
  // The size has to be checked before the lookup on the next line, because WithLabelValues creates
  // a member that does not exist yet.
  ASSERT_EQ(m.build_info.Size(), 1u);
  EXPECT_EQ(m.build_info.WithLabelValues({"1.0.0", "", "", ToolchainVersion()}).Value(), 1);
  EXPECT_THAT(ToolchainVersion(), ::testing::MatchesRegex("(g\\+\\+|clang) [0-9]+\\.[0-9]+\\.[0-9]+"));
  // Created during static initialisation, i.e. before this test ran.
  EXPECT_LT(m.module_unknown_total.Created(), std::chrono::system_clock::now());

  Registry registry;
  ASSERT_TRUE(m.RegisterInto(registry).ok());
  // Names() does not sort as Gather() does: the smtp_ name stands first here, while in byte order
  // it would come last.
  EXPECT_THAT(registry.Names(),
              ElementsAre("smtp_module_unknown_total", "mailgauge_build_info",
                          "mailgauge_config_last_reload_successful",
                          "mailgauge_config_last_reload_success_timestamp_seconds"));
}

TEST(ExporterMetricsTest, UpdateConfigReloadMetrics) {
  // A separate set, independent of the process-wide one, so its values are known to start at 0.
  ExporterMetrics m;
  EXPECT_EQ(m.config_last_reload_successful.Value(), 0);
  EXPECT_EQ(m.config_last_reload_success_timestamp_seconds.Value(), 0);

  // Clock readings before and after the call bracket the stamp, so the test needs no fixed time.
  const double before = std::chrono::duration<double>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  UpdateConfigReloadMetrics(m, true);
  const double after = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const double stamp = m.config_last_reload_success_timestamp_seconds.Value();
  EXPECT_EQ(m.config_last_reload_successful.Value(), 1);
  // Near 1.5e9 a double can only step by about 2.4e-7 seconds, so a tolerance of 1e-6 absorbs
  // rounding in the conversions.
  EXPECT_GE(stamp, before - 1e-6);
  EXPECT_LE(stamp, after + 1e-6);
  EXPECT_NE(stamp, std::floor(stamp));  // carries the fraction of a second

  UpdateConfigReloadMetrics(m, false);
  EXPECT_EQ(m.config_last_reload_successful.Value(), 0);
  // A failed reload clears the flag but keeps the stamp, which tells when a configuration was last
  // loaded successfully.
  EXPECT_EQ(m.config_last_reload_success_timestamp_seconds.Value(), stamp);

  // The one-argument form writes the process-wide set.
  UpdateConfigReloadMetrics(false);
  EXPECT_EQ(Exporter().config_last_reload_successful.Value(), 0);
  // Ending on a success also leaves the shared set in its normal state for whatever runs later in
  // this process.
  UpdateConfigReloadMetrics(true);
  EXPECT_EQ(Exporter().config_last_reload_successful.Value(), 1);
  // Well above the initial 0 and below any current clock reading, so it passes only if a real time
  // was stored.
  EXPECT_GT(Exporter().config_last_reload_success_timestamp_seconds.Value(), 1.5e9);
}

}  // namespace
}  // namespace mailgauge::metrics
