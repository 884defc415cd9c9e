#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "test_support.h"

namespace mailgauge::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::LogCapture;
using testing::TempDir;

std::string ModuleFile(const std::string& tag) {
  return "modules:\n  mod:\n    smtp:\n      ehlo: " + tag + "\n";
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

TEST(SafeConfigTest, StartsEmptyAndStoresExactlyWhatTheFileSays) {
  TempDir dir;
  SafeConfig store;
  EXPECT_TRUE(store.Snapshot()->modules.empty());
  EXPECT_FALSE(store.GetModule("default").second);

  ASSERT_TRUE(store.ReloadConfig(dir.Write("c.yaml", ModuleFile("one") + "metricsPath: /m\n")).ok());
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

TEST(SafeConfigTest, FailedLoadKeepsThePreviousRecord) {
  TempDir dir;
  SafeConfig store;
  ASSERT_TRUE(store.ReloadConfig(dir.Write("good.yaml", ModuleFile("first"))).ok());
  auto before = store.Snapshot();

  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {dir.Write("syntax.yaml", "modules: [\n"), "error parsing config file: "},
      {dir.Write("mismatch.yaml", ModuleFile("second") + "port: eighty\n"), "error parsing config file: "},
      {dir.Write("tls.yaml", ModuleFile("second") + "      tls_config: {key: k}\n"),
       "error parsing config file: exactly one of cert or cert_file must be configured when a client key is "
       "configured"},
      {dir.Unreadable("dir.yaml"), "error reading config file: "},
      {dir.Path("missing.conf"), "config file not found: "},
  };
  for (const Case& c : cases) {
    Status status = store.ReloadConfig(c.path);
    ASSERT_FALSE(status.ok()) << c.path;
    EXPECT_THAT(status.message(), StartsWith(c.prefix));
    EXPECT_EQ(store.Snapshot(), before) << c.path;
    EXPECT_EQ(store.GetModule("mod").first.smtp.ehlo, "first");
  }
}

TEST(SafeConfigTest, EmptyFileStoresNoModules) {
  TempDir dir;
  SafeConfig store;
  ASSERT_TRUE(store.ReloadConfig(dir.Write("full.yaml", ModuleFile("x"))).ok());
  ASSERT_TRUE(store.ReloadConfig(dir.Write("empty.yaml", "")).ok());
  EXPECT_TRUE(store.Snapshot()->modules.empty());
  EXPECT_FALSE(store.GetModule("mod").second);
}

TEST(SafeConfigTest, SnapshotsOutliveAReload) {
  TempDir dir;
  SafeConfig store;
  ASSERT_TRUE(store.ReloadConfig(dir.Write("a.yaml", ModuleFile("a"))).ok());
  auto old = store.Snapshot();
  ASSERT_TRUE(store.ReloadConfig(dir.Write("b.yaml", ModuleFile("b"))).ok());
  EXPECT_EQ(old->modules.at("mod").smtp.ehlo, "a");
  EXPECT_EQ(store.WithReadLock([](const Config& c) { return c.modules.at("mod").smtp.ehlo; }), "b");
}

// The example operators copy from must load, and its default module must run
// the whole conversation: a request without a module gets the plain probe.
TEST(SafeConfigTest, TheExampleConfigurationLoads) {
  SafeConfig store;
  LogCapture log;
  Status loaded = store.ReloadConfig(MAILGAUGE_SOURCE_DIR "/examples/mailgauge.yaml");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  auto [fallback, found] = store.GetModule("default");
  ASSERT_TRUE(found);
  EXPECT_EQ(fallback.smtp.quit_after, QuitAfter::kNever);
  EXPECT_TRUE(fallback.smtp.ip_protocol.empty());
  EXPECT_FALSE(fallback.smtp.step_metrics);
  EXPECT_EQ(store.GetModule("inbound_mx").first.smtp.quit_after, QuitAfter::kRcpt);
}

TEST(SafeConfigTest, MissingYamlFallsBackToYml) {
  TempDir dir;
  const std::string yml = dir.Write("mailgauge.yml", ModuleFile("yml"));
  SafeConfig store;
  LogCapture log;
  ASSERT_TRUE(store.ReloadConfig(dir.Path("mailgauge.yaml")).ok());
  EXPECT_THAT(log.Text(), HasSubstr("Using alternative config file: " + yml));
  EXPECT_EQ(store.GetModule("mod").first.smtp.ehlo, "yml");
}

TEST(SafeConfigTest, AlternativeRulesWhenTheFileIsMissing) {
  TempDir dir;
  // Every alternative candidate exists, so only the rule decides.
  dir.Write("conf.yml", ModuleFile("yml"));
  dir.Write("conf.yaml.yml", ModuleFile("yml"));
  dir.Write("conf.YAML.yml", ModuleFile("yml"));
  dir.Write("d.yml/conf", ModuleFile("yml"));
  dir.Write("d.yaml/conf.yml", ModuleFile("yml"));
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.Path("other.yml"), "config file not found: " + dir.Path("other.yml")},
      {dir.Path("conf.YAML"), "config file not found: " + dir.Path("conf.YAML")},
      {dir.Path("d.yaml/conf"), "config file not found: " + dir.Path("d.yaml/conf")},
      {dir.Path("gone.yaml"),
       "config file not found: " + dir.Path("gone.yaml") + " (also tried " + dir.Path("gone.yml") + ")"},
  };
  for (const Case& c : cases) {
    SafeConfig store;
    Status status = store.ReloadConfig(c.path);
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST(SafeConfigTest, UnreadableYamlIsNotReplacedButLoadConfigFallsBack) {
  TempDir dir;
  const std::string path = dir.Unreadable("conf.yaml");
  const std::string yml = dir.Write("conf.yml", "port: 7000\n");

  SafeConfig store;
  Status status = store.ReloadConfig(path);
  EXPECT_THAT(status.message(), StartsWith("error reading config file: "));

  LogCapture log;
  Result<Config> loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded->port, 7000);
  EXPECT_THAT(log.Text(), HasSubstr("使用替代配置文件：" + yml));
}

TEST(LoadConfigTest, FillsTheListenerDefaultsOnly) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string address;
    std::int64_t port;
    std::string metrics_path;
  } cases[] = {
      {"", "0.0.0.0", 9125, "/metrics"},
      {ModuleFile("x"), "0.0.0.0", 9125, "/metrics"},
      {"port: 0\naddress: ''\nmetricsPath: ~\n", "0.0.0.0", 9125, "/metrics"},
      {"port: 80\naddress: 127.0.0.2\nmetricsPath: /m\n", "127.0.0.2", 80, "/m"},
  };
  for (const Case& c : cases) {
    Result<Config> got = LoadConfig(dir.Write("c.yaml", c.text));
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got->address, c.address);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->metrics_path, c.metrics_path);
    EXPECT_EQ(got->log.level, "");
  }
}

TEST(LoadConfigTest, UsesTheAbsoluteCleanedPath) {
  TempDir dir;
  const std::string yml = dir.Write("sub/conf.yml", "port: 1\n");
  const std::string old_cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.Path("sub").c_str()), 0);
  LogCapture log;
  Result<Config> got = LoadConfig("./other/..//conf.yaml");
  const std::string text = log.Text();
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->port, 1);
  EXPECT_THAT(text, HasSubstr("使用替代配置文件：" + std::filesystem::canonical(yml).string()));
}

TEST(LoadConfigTest, Failures) {
  TempDir dir;
  dir.Write("bad.yaml", "port: x\n");
  for (const std::string& path : {dir.Path("missing.yaml"), dir.Path("missing.conf"), dir.Path("bad.yaml"),
                                  dir.Unreadable("nodir.yml")}) {
    EXPECT_FALSE(LoadConfig(path).ok()) << path;
  }
}

// Readers must always see one complete record while loads swap records.
TEST(SafeConfigTest, ReadersSeeCompleteRecordsDuringReloads) {
  TempDir dir;
  auto file = [](const std::string& tag, int modules) {
    std::string text = "address: " + tag + "\nmodules:\n";
    for (int i = 0; i < modules; ++i) {
      text += "  m" + std::to_string(i) + ":\n    prober: " + tag + "\n    smtp:\n      ehlo: " + tag +
              "\n      mail_from: " + tag + "\n";
    }
    return text;
  };
  const std::string a = dir.Write("a.yaml", file("A", 3));
  const std::string b = dir.Write("b.yaml", file("B", 5));
  SafeConfig store;
  ASSERT_TRUE(store.ReloadConfig(a).ok());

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
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store.ReloadConfig(i % 2 == 0 ? b : a).ok());
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace mailgauge::config
