#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "config/startup.h"

namespace mailgauge::config {
namespace {

std::string ModuleFile(const std::string& tag) {
  return "modules:\n  mod:\n    smtp:\n      ehlo: " + tag + "\n";
}

// The record a load of `text` hands to the store.
std::shared_ptr<const Config> Parsed(const std::string& text) {
  auto config = std::make_shared<Config>();
  Status parsed = ParseConfig(text, *config);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return config;
}

TEST(AlternativePathTest, OnlyAnExactYamlExtensionHasOne) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/etc/x/mailgauge.yaml", "/etc/x/mailgauge.yml"},
      {"conf.yaml", "conf.yml"},
      {"a.b.yaml", "a.b.yml"},
      {"/etc/.yaml", "/etc/.yml"},
      {"/etc/x/mailgauge.yml", ""},
      {"/etc/x/mailgauge.YAML", ""},
      {"/etc/x/mailgauge.yaml.bak", ""},
      {"/etc/conf.yaml/conf", ""},
      {"/etc/conf", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AlternativePath(c.path), c.want) << c.path;
}

TEST(SafeConfigTest, StartsEmptyAndHoldsTheRecordItIsGiven) {
  SafeConfig store;
  EXPECT_TRUE(store.Snapshot()->modules.empty());

  store.Replace(Parsed(ModuleFile("one") + "metricsPath: /m\n"));
  auto snapshot = store.Snapshot();
  ASSERT_EQ(snapshot->modules.count("mod"), 1u);
  EXPECT_EQ(snapshot->modules.at("mod").smtp.ehlo, "one");
  EXPECT_EQ(snapshot->modules.count("Mod"), 0u);  // names are case-sensitive
  EXPECT_EQ(snapshot->port, 0);  // no defaults filled in
  EXPECT_EQ(snapshot->address, "");
  EXPECT_EQ(snapshot->metrics_path, "/m");
}

TEST(SafeConfigTest, SnapshotsOutliveAReload) {
  SafeConfig store;
  store.Replace(Parsed(ModuleFile("a")));
  auto old = store.Snapshot();
  store.Replace(Parsed(ModuleFile("b")));
  EXPECT_EQ(old->modules.at("mod").smtp.ehlo, "a");
  EXPECT_EQ(store.Snapshot()->modules.at("mod").smtp.ehlo, "b");
}

}  // namespace
}  // namespace mailgauge::config
