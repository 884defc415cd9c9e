#include "metrics/core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "metrics/metrics.h"

namespace mailgauge::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

MetricFamily Family(std::string name, std::string help, std::vector<Sample> samples) {
  return {std::make_shared<const MetricDescription>(std::move(name), std::move(help), MetricType::kGauge),
          std::move(samples)};
}

std::vector<std::string> FamilyNames(const std::vector<MetricFamily>& families) {
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name());
  return names;
}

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

 private:
  std::string name_;
  Result<MetricFamily> result_;
};

TEST(RegistryTest, SortsFamiliesSamplesAndLabelsAndDropsEmptyVectors) {
  Gauge zeta("zeta", "z");
  GaugeVec empty("alpha_empty", "never used", {"x"});
  GaugeVec pairs("beta", "b", {"z_label", "a_label"});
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
  EXPECT_THAT(FamilyNames(*gathered), ElementsAre("Gamma_total", "beta", "zeta"));

  const MetricFamily& beta = (*gathered)[1];
  ASSERT_EQ(beta.samples.size(), 3u);
  // Labels by name (a_label first), then samples by values label by label:
  // byte order, so "10" < "2".
  EXPECT_EQ(beta.samples[0].labels[0].name, "a_label");
  EXPECT_THAT(LabelValues(beta.samples[0]), ElementsAre("b", "10"));
  EXPECT_THAT(LabelValues(beta.samples[1]), ElementsAre("x", "2"));
  EXPECT_THAT(LabelValues(beta.samples[2]), ElementsAre("y", "10"));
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
  EXPECT_THAT(registry.Names(), ElementsAre("same"));
}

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
  wrong_count.WithLabelValues({"only one"}).Set(1);
  auto collected = wrong_count.Collect();
  ASSERT_FALSE(collected.ok());
  EXPECT_THAT(collected.status().message(), HasSubstr("1 label values but 2 label names"));

  GaugeVec bad_utf8("v", "h", {"a"});
  bad_utf8.WithLabelValues({"\xC3\x28"}).Set(1);
  ASSERT_FALSE(bad_utf8.Collect().ok());
  EXPECT_THAT(bad_utf8.Collect().status().message(), HasSubstr("not valid UTF-8"));

  bad_utf8.Reset();
  bad_utf8.WithLabelValues({"证书 ok"}).Set(1);
  EXPECT_TRUE(bad_utf8.Collect().ok());
}

TEST(GaugeVecTest, GetOrCreateAndResetUnderConcurrentGathering) {
  GaugeVec vec("v", "h", {"k"});
  Registry registry;
  ASSERT_TRUE(registry.Register(vec).ok());
  std::atomic<bool> stop{false};
  std::thread gatherer([&] {
    while (!stop) ASSERT_TRUE(registry.Gather().ok());
  });
  for (int round = 0; round < 2000; ++round) {
    vec.WithLabelValues({std::to_string(round % 7)}).Set(round);
    if (round % 5 == 0) vec.Reset();
  }
  stop = true;
  gatherer.join();

  vec.Reset();
  vec.WithLabelValues({"a"}).Set(1);
  vec.WithLabelValues({"a"}).Set(4);  // same member, not a second one
  EXPECT_EQ(vec.Size(), 1u);
  EXPECT_EQ(vec.WithLabelValues({"a"}).Value(), 4);
}

TEST(ExporterMetricsTest, ProcessWideSetStartsWithBuildInfo) {
  ExporterMetrics& m = Exporter();
  EXPECT_EQ(&m, &Exporter());
  ASSERT_EQ(m.build_info.Size(), 1u);
  EXPECT_EQ(m.build_info.WithLabelValues({"1.0.0", "", "", ToolchainVersion()}).Value(), 1);
  EXPECT_THAT(ToolchainVersion(), ::testing::MatchesRegex("(g\\+\\+|clang) [0-9]+\\.[0-9]+\\.[0-9]+"));
  // Created during static initialisation, i.e. before this test ran.
  EXPECT_LT(m.module_unknown_total.Created(), std::chrono::system_clock::now());

  Registry registry;
  ASSERT_TRUE(m.RegisterInto(registry).ok());
  EXPECT_THAT(registry.Names(),
              ElementsAre("smtp_module_unknown_total", "mailgauge_build_info",
                          "mailgauge_config_last_reload_successful",
                          "mailgauge_config_last_reload_success_timestamp_seconds"));
}

TEST(ExporterMetricsTest, UpdateConfigReloadMetrics) {
  ExporterMetrics m;
  EXPECT_EQ(m.config_last_reload_successful.Value(), 0);
  EXPECT_EQ(m.config_last_reload_success_timestamp_seconds.Value(), 0);

  const double before = std::chrono::duration<double>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  UpdateConfigReloadMetrics(m, true);
  const double after = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const double stamp = m.config_last_reload_success_timestamp_seconds.Value();
  EXPECT_EQ(m.config_last_reload_successful.Value(), 1);
  EXPECT_GE(stamp, before - 1e-6);
  EXPECT_LE(stamp, after + 1e-6);
  EXPECT_NE(stamp, std::floor(stamp));  // carries the fraction of a second

  UpdateConfigReloadMetrics(m, false);
  EXPECT_EQ(m.config_last_reload_successful.Value(), 0);
  EXPECT_EQ(m.config_last_reload_success_timestamp_seconds.Value(), stamp);

  // The one-argument form writes the process-wide set.
  UpdateConfigReloadMetrics(false);
  EXPECT_EQ(Exporter().config_last_reload_successful.Value(), 0);
  UpdateConfigReloadMetrics(true);
  EXPECT_EQ(Exporter().config_last_reload_successful.Value(), 1);
  EXPECT_GT(Exporter().config_last_reload_success_timestamp_seconds.Value(), 1.5e9);
}

}  // namespace
}  // namespace mailgauge::metrics
