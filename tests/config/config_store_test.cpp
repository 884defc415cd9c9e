/*
 * Checks that a SafeConfig serves its current record through Snapshot, that Replace swaps the
 * record, and that a snapshot already taken keeps its contents. The records come from parsing YAML
 * text, so the first test also shows what parsing leaves unset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"

namespace mailgauge::config {
namespace {

std::string ModuleFile(const std::string& tag) {
  // Ends in a newline, so a caller can append a top-level key directly.
  return "modules:\n  mod:\n    smtp:\n      ehlo: " + tag + "\n";
}

// The record a load of `text` hands to the store.
std::shared_ptr<const Config> Parsed(const std::string& text) {
  auto config = std::make_shared<Config>();
  Status parsed = ParseConfig(text, *config);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return config;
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
  // Taken before the second Replace, so it must go on reading "a" while a fresh Snapshot reads
  // "b".
  auto old = store.Snapshot();
  store.Replace(Parsed(ModuleFile("b")));
  EXPECT_EQ(old->modules.at("mod").smtp.ehlo, "a");
  EXPECT_EQ(store.Snapshot()->modules.at("mod").smtp.ehlo, "b");
}

}  // namespace
}  // namespace mailgauge::config
