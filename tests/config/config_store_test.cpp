#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
  EXPECT_FALSE(store.GetModule("default").second);

  store.Replace(Parsed(ModuleFile("one") + "metricsPath: /m\n"));
  auto [module, found] = store.GetModule("mod");
  ASSERT_TRUE(found);
  EXPECT_EQ(module.smtp.ehlo, "one");
  EXPECT_FALSE(store.GetModule("Mod").second);  // names are case-sensitive
  auto snapshot = store.Snapshot();
  EXPECT_EQ(snapshot->port, 0);  // no defaults filled in
  EXPECT_EQ(snapshot->address, "");
  EXPECT_EQ(snapshot->metrics_path, "/m");

  std::pair<Module, bool> missing = store.GetModule("nope");
  EXPECT_FALSE(missing.second);
  EXPECT_EQ(missing.first.smtp.ehlo, "");
}

TEST(SafeConfigTest, SnapshotsOutliveAReload) {
  SafeConfig store;
  store.Replace(Parsed(ModuleFile("a")));
  auto old = store.Snapshot();
  store.Replace(Parsed(ModuleFile("b")));
  EXPECT_EQ(old->modules.at("mod").smtp.ehlo, "a");
  EXPECT_EQ(store.WithReadLock([](const Config& c) { return c.modules.at("mod").smtp.ehlo; }), "b");
}

// Readers must always see one complete record while loads swap records.
TEST(SafeConfigTest, ReadersSeeCompleteRecordsDuringReloads) {
  auto file = [](const std::string& tag, int modules) {
    std::string text = "address: " + tag + "\nmodules:\n";
    for (int i = 0; i < modules; ++i) {
      text += "  m" + std::to_string(i) + ":\n    prober: " + tag + "\n    smtp:\n      ehlo: " + tag +
              "\n      mail_from: " + tag + "\n";
    }
    return text;
  };
  const std::string a = file("A", 3);
  const std::string b = file("B", 5);
  SafeConfig store;
  store.Replace(Parsed(a));

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto [module, found] = store.GetModule("m1");
        if (!found || module.prober != module.smtp.ehlo || module.smtp.ehlo != module.smtp.mail_from) ++torn;
        auto snapshot = store.Snapshot();
        const std::size_t want = snapshot->address == "A" ? 3 : 5;
        if (snapshot->modules.size() != want) ++torn;
        for (const auto& [name, m] : snapshot->modules) {
          if (m.prober != snapshot->address) ++torn;
        }
        std::this_thread::yield();
      }
    });
  }
  // Each load builds a fresh record, as start-up does.
  for (int i = 0; i < 100; ++i) store.Replace(Parsed(i % 2 == 0 ? b : a));
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace mailgauge::config
