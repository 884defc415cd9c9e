/*
 * Drives StartupSettings over files in temporary directories and checks the server settings, the
 * module store, the returned status and the log. LoadSettings overlays the built-in server
 * settings with the default file first, and stops there if that file exists but does not read or
 * parse; the named file then supplies the modules for the store and the listener's address, port
 * and metrics path. LoadDefaultModules, where used, runs earlier on the same object, which keeps
 * what it has read; LoadRoutes and LoadUnusedSettings come after. A LogCapture has to be open
 * before the call whose lines a test checks.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/startup.h"
#include "probe/tls_client.h"
#include "test_support.h"

namespace mailgauge::config {
namespace {

using std::chrono::hours;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::LogCapture;
using testing::TempDir;

std::string ModuleFile(const std::string& tag) { return "modules:\n  mod:\n    smtp:\n      ehlo: " + tag + "\n"; }

// The module `mod`'s EHLO name in the store; "" without one.
std::string Ehlo(const SafeConfig& store) {
  // Held in a local so that the record outlives the iterator into its modules.
  auto snapshot = store.Snapshot();
  auto found = snapshot->modules.find("mod");
  return found == snapshot->modules.end() ? "" : found->second.smtp.ehlo;
}

// The index of the first line holding `text`, or -1.
int LineWith(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  // Not a valid index, so comparing the result with an expected position also fails when the line
  // is absent.
  return -1;
}

struct Listener {
  std::string address;
  std::int64_t port;
  std::string metrics_path;
};

// One row of the precedence between built-in values, the default file and the
// file named by config.file.
struct PrecedenceCase {
  const char* name;
  std::optional<std::string> default_file;  // nullopt: no file at the default path
  std::optional<std::string> named_file;    // nullopt: config.file is the default path
  Listener want_listener;
  std::string want_level;
  std::vector<std::string> want_logs;
  std::vector<std::string> unwanted_logs;
};

TEST(AlternativePathTest, OnlyAnExactYamlExtensionHasOne) {
  // An empty `want` means there is no alternative. A name that is nothing but the extension still
  // has one, while the extension on a directory, as in /etc/conf.yaml/conf, does not count, nor
  // does one in capitals.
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

TEST(StartupSettingsTest, ServerSettingsPrecedence) {
  const std::vector<std::string> kLoaded = {"Loaded config file from: ", "CommonConfig file loaded"};
  const PrecedenceCase cases[] = {
      {"no default file, named file ignored", std::nullopt, "port: 7000\naddress: 10.1.1.1\nlog: {level: warn}\n",
       {"127.0.0.1", 8080, "/metrics"}, "debug",
       {"does not exist, using default configuration"}, kLoaded},
      {"same file for both: its keys, then the module reader's defaults",
       "port: 9999\nlog:\n  level: info\n", std::nullopt, {"0.0.0.0", 9999, "/metrics"}, "info", kLoaded, {}},
      {"named file without a port gives 9125", "port: 9999\n", "address: 10.0.0.9\n",
       {"10.0.0.9", 9125, "/metrics"}, "debug", kLoaded, {}},
      {"both present: listener from the named file, log from the default",
       "address: 1.1.1.1\nport: 1111\nmetricsPath: /d\nlog: {level: error}\n",
       "address: 2.2.2.2\nport: 2222\nmetricsPath: /n\nlog: {level: trace}\n", {"2.2.2.2", 2222, "/n"}, "error",
       kLoaded, {}},
      {"empty default file: nothing from it, then the override", "", std::nullopt,
       {"0.0.0.0", 9125, "/metrics"}, "debug", kLoaded, {}},
      {"a bad module fails the listener, not the server settings",
       "port: 9999\nmodules:\n  m:\n    timeout: soon\n", std::nullopt, {"127.0.0.1", 9999, "/metrics"}, "debug",
       kLoaded, {}},
  };
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string default_path = dir.File("mailgauge.yaml");
    if (c.default_file) dir.Write("mailgauge.yaml", *c.default_file);
    const std::string named = c.named_file ? dir.Write("named.yaml", *c.named_file) : default_path;

    config::ServerSettings common = config::BuiltInConfig();
    SafeConfig store;
    // The status is dropped below because the rows mix loads that succeed with one that fails;
    // what matters here is what the settings hold afterwards.
    LogCapture log;
    (void)StartupSettings(default_path).LoadSettings(named, common, store);
    const std::string logged = log.Text();

    EXPECT_EQ(common.address, c.want_listener.address);
    EXPECT_EQ(common.port, c.want_listener.port);
    EXPECT_EQ(common.metrics_path, c.want_listener.metrics_path);
    EXPECT_EQ(common.logging.level, c.want_level);
    for (const std::string& line : c.want_logs) EXPECT_THAT(logged, HasSubstr(line));
    for (const std::string& line : c.unwanted_logs) EXPECT_THAT(logged, Not(HasSubstr(line)));
  }
}

TEST(StartupSettingsTest, ServerSettingsMessagesNameTheDefaultPath) {
  TempDir dir;
  config::ServerSettings common = config::BuiltInConfig();
  SafeConfig store;
  {
    // Only the ".yml" alternative exists: the server settings try none.
    dir.Write("mailgauge.yml", "port: 1\n");
    LogCapture log;
    (void)StartupSettings(dir.File("mailgauge.yaml")).LoadSettings(dir.File("mailgauge.yaml"), common, store);
    EXPECT_THAT(log.Text(), HasSubstr("Config file " + dir.File("mailgauge.yaml") +
                                      " does not exist, using default configuration"));
    // The alternative file says port 1, so 8080 shows it was not used for the server settings.
    EXPECT_EQ(common.port, 8080);
  }
  {
    const std::string path = dir.Write("ok.yaml", "log: {level: info}\n");
    LogCapture log;
    (void)StartupSettings(path).LoadSettings(path, common, store);
    EXPECT_THAT(log.Text(), HasSubstr("Loaded config file from: " + path));
  }
}

// The server settings hold the listener's logins and TLS: a default file
// that is there but does not read or parse stops the start, naming the file
// and the line, before any module loads; only a missing file means the
// built-in settings.
TEST(StartupSettingsTest, ServerSettingsThatDoNotReadStopTheStart) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: a directory stands at the path
    std::string message_after_path;    // the error after "... file <path>: "
  };
  const Case cases[] = {
      {"quoted port", "port: \"9999\"\n", "yaml: type mismatch: line 1: port: "},
      {"a day unit in max_age", "log:\n  level: info\n  max_age: 1w\n", "yaml: type mismatch: line 3: log.max_age: "},
      {"web_config_file that is not text", "port: 1\nweb_config_file: [a, b]\n",
       "yaml: type mismatch: line 2: web_config_file: "},
      {"syntax error", "port: 9999\nmodules: [\n", "yaml: line "},
      {"unreadable", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path =
        c.text ? dir.Write("mailgauge.yaml", *c.text) : testing::Unreadable(dir, "mailgauge.yaml");
    // A valid file with a module and a port of its own. If loading went on after the default file
    // failed, the module would be in the store and 7000 in the port.
    const std::string named = dir.Write("named.yaml", ModuleFile("named") + "port: 7000\n");
    config::ServerSettings common = config::BuiltInConfig();
    // A marker that a partial overlay would overwrite. The row with the bad web_config_file has a
    // good `port: 1` before it, and neither may reach the settings: the overlay takes the whole
    // file or nothing.
    common.web_config_file = "kept";
    SafeConfig store;
    LogCapture log;
    Status status = StartupSettings(path).LoadSettings(named, common, store);
    ASSERT_FALSE(status.ok());
    if (c.text) {
      EXPECT_THAT(status.message(), StartsWith("error parsing server settings file " + path + ": " +
                                               c.message_after_path));
      EXPECT_THAT(log.Text(), HasSubstr("Failed to parse config file: " + c.message_after_path));
    } else {
      EXPECT_EQ(status.message(), "error reading server settings: read " + path + ": Is a directory");
      EXPECT_THAT(log.Text(), HasSubstr("Failed to read config file: read " + path));
    }
    EXPECT_THAT(log.Text(), Not(HasSubstr("Use default config")));
    EXPECT_THAT(log.Text(), Not(HasSubstr("Loaded SMTP config file")));
    EXPECT_EQ(common.port, 8080);
    EXPECT_EQ(common.web_config_file, "kept");
    EXPECT_TRUE(store.Snapshot()->modules.empty());
  }
}

TEST(StartupSettingsTest, LogKeysOverlayBuiltInsOneByOne) {
  TempDir dir;
  const std::string path = dir.Write("mailgauge.yaml", "log:\n  level: info\n");
  config::ServerSettings common = config::BuiltInConfig();
  SafeConfig store;
  ASSERT_TRUE(StartupSettings(path).LoadSettings(path, common, store).ok());
  EXPECT_EQ(common.logging.level, "info");
  // The file sets `level` alone; its neighbours under log: must keep the built-in values. The 168
  // hours below are seven days.
  EXPECT_EQ(common.logging.log_path, "/var/log/vesk-exporter/mailgauge.log");
  EXPECT_EQ(common.logging.max_size, "10MB");
  EXPECT_EQ(common.logging.max_age, hours{168});
}

TEST(StartupSettingsTest, ListenerFillsItsDefaultsOnly) {
  TempDir dir;
  // Zero, an empty string and null count as absent: `port: 0` comes out as 9125, just like a file
  // with no port at all.
  struct Case {
    std::string text;
    Listener want;
  } cases[] = {
      {"", {"0.0.0.0", 9125, "/metrics"}},
      {ModuleFile("x"), {"0.0.0.0", 9125, "/metrics"}},
      {"port: 0\naddress: ''\nmetricsPath: ~\n", {"0.0.0.0", 9125, "/metrics"}},
      {"port: 80\naddress: 127.0.0.2\nmetricsPath: /m\n", {"127.0.0.2", 80, "/m"}},
  };
  const std::string default_path = dir.Write("mailgauge.yaml", "log: {level: info}\n");
  for (const Case& c : cases) {
    config::ServerSettings common = config::BuiltInConfig();
    SafeConfig store;
    ASSERT_TRUE(StartupSettings(default_path).LoadSettings(dir.Write("c.yaml", c.text), common, store).ok());
    EXPECT_EQ(common.address, c.want.address) << c.text;
    EXPECT_EQ(common.port, c.want.port) << c.text;
    EXPECT_EQ(common.metrics_path, c.want.metrics_path) << c.text;
    EXPECT_EQ(common.logging.level, "info");  // the log settings come from the default file only
    // The defaults go into the server settings and not into the stored record, which keeps 0 where
    // the file gives no port. Only the last row sets a port other than 0.
    EXPECT_EQ(store.Snapshot()->port, c.text.starts_with("port: 80") ? 80 : 0);  // the store has no defaults
  }
}

TEST(StartupSettingsTest, FailedListenerKeepsTheDefaultFileValues) {
  TempDir dir;
  const std::string path = dir.Write("mailgauge.yaml", "port: 9999\naddress: 10.0.0.1\n");
  dir.Write("bad.yaml", "port: x\n");
  // Four ways for the named file to fail: missing with an alternative that is missing too, missing
  // without one, a port that is not a number, and a path that cannot be read.
  for (const std::string& named : {dir.File("missing.yaml"), dir.File("missing.conf"), dir.File("bad.yaml"),
                                   testing::Unreadable(dir, "nodir.yml")}) {
    config::ServerSettings common = config::BuiltInConfig();
    SafeConfig store;
    EXPECT_FALSE(StartupSettings(path).LoadSettings(named, common, store).ok()) << named;
    EXPECT_EQ(common.port, 9999) << named;
    EXPECT_EQ(common.address, "10.0.0.1");
    EXPECT_EQ(common.metrics_path, "/metrics");
  }
}

TEST(StartupSettingsTest, FailedModulesKeepThePreviousRecord) {
  TempDir dir;
  const std::string default_path = dir.Write("mailgauge.yaml", ModuleFile("first"));
  // Two rows hold a well-formed module "second" ahead of the fault, so a record stored before the
  // whole file was checked would show up as a changed EHLO name. In the TLS row the extra line
  // continues the module's smtp: section with a client key that has no certificate.
  struct Case {
    std::string path;
    std::string prefix;
  } cases[] = {
      {dir.Write("syntax.yaml", "modules: [\n"), "error parsing config file: "},
      {dir.Write("mismatch.yaml", ModuleFile("second") + "port: eighty\n"), "error parsing config file: "},
      {dir.Write("tls.yaml", ModuleFile("second") + "      tls_config: {key: k}\n"),
       "error parsing config file: exactly one of cert or cert_file must be configured when a client key is "
       "configured"},
      {testing::Unreadable(dir, "dir.yaml"), "error reading config file: "},
      {dir.File("missing.conf"), "config file not found: "},
  };
  for (const Case& c : cases) {
    // A new object and store for each row, so that each starts with the "first" record loaded and
    // nothing kept from the rows before.
    StartupSettings startup(default_path);
    SafeConfig store;
    ASSERT_TRUE(startup.LoadDefaultModules(store));
    auto before = store.Snapshot();
    config::ServerSettings common = config::BuiltInConfig();
    LogCapture log;
    Status status = startup.LoadSettings(c.path, common, store);
    ASSERT_FALSE(status.ok()) << c.path;
    EXPECT_THAT(status.message(), StartsWith(c.prefix));
    EXPECT_THAT(log.Text(), HasSubstr("Error loading SMTP config: " + c.prefix));
    EXPECT_EQ(store.Snapshot(), before) << c.path;
    EXPECT_EQ(Ehlo(store), "first");
  }
}

TEST(StartupSettingsTest, EmptyModuleFileStoresNoModules) {
  TempDir dir;
  const std::string default_path = dir.Write("mailgauge.yaml", ModuleFile("x"));
  StartupSettings startup(default_path);
  SafeConfig store;
  ASSERT_TRUE(startup.LoadDefaultModules(store));
  config::ServerSettings common = config::BuiltInConfig();
  // An empty file is a valid configuration with no modules, so the record is replaced. A file that
  // fails to load would have left "x" in the store.
  ASSERT_TRUE(startup.LoadSettings(dir.Write("empty.yaml", ""), common, store).ok());
  EXPECT_TRUE(store.Snapshot()->modules.empty());
}

TEST(StartupSettingsTest, MissingYamlFallsBackToYmlForTheModules) {
  TempDir dir;
  const std::string yml = dir.Write("mailgauge.yml", ModuleFile("yml"));
  SafeConfig store;
  config::ServerSettings common = config::BuiltInConfig();
  LogCapture log;
  ASSERT_TRUE(StartupSettings(dir.File("other.yaml")).LoadSettings(dir.File("mailgauge.yaml"), common, store).ok());
  EXPECT_THAT(log.Text(), HasSubstr("Using alternative config file: " + yml));
  // The success line gives the requested path, while the line about the alternative gives the file
  // that was read.
  EXPECT_THAT(log.Text(), HasSubstr("Loaded SMTP config file: " + dir.File("mailgauge.yaml")));
  EXPECT_EQ(Ehlo(store), "yml");
}

TEST(StartupSettingsTest, AlternativeRulesWhenTheFileIsMissing) {
  TempDir dir;
  // Every alternative candidate exists, so only the rule decides.
  dir.Write("conf.yml", ModuleFile("yml"));
  // These files catch wrong rules: adding ".yml" to the name would find conf.YAML.yml or
  // d.yaml/conf.yml, replacing ".yaml" anywhere in the path would find d.yml/conf, and ignoring
  // case would find conf.yml.
  dir.Write("conf.yaml.yml", ModuleFile("yml"));
  dir.Write("conf.YAML.yml", ModuleFile("yml"));
  dir.Write("d.yml/conf", ModuleFile("yml"));
  dir.Write("d.yaml/conf.yml", ModuleFile("yml"));
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.File("other.yml"), "config file not found: " + dir.File("other.yml")},
      {dir.File("conf.YAML"), "config file not found: " + dir.File("conf.YAML")},
      {dir.File("d.yaml/conf"), "config file not found: " + dir.File("d.yaml/conf")},
      {dir.File("gone.yaml"),
       "config file not found: " + dir.File("gone.yaml") + " (also tried " + dir.File("gone.yml") + ")"},
  };
  for (const Case& c : cases) {
    SafeConfig store;
    config::ServerSettings common = config::BuiltInConfig();
    EXPECT_EQ(StartupSettings(dir.File("none.yaml")).LoadSettings(c.path, common, store).message(), c.message);
  }
}

// One ".yaml" file that exists but cannot be read: the modules fail, the
// listener falls back to the ".yml" file.
TEST(StartupSettingsTest, UnreadableYamlFailsTheModulesButNotTheListener) {
  TempDir dir;
  const std::string path = testing::Unreadable(dir, "conf.yaml");
  const std::string yml = dir.Write("conf.yml", "port: 7000\n");
  // Empty but present: with a missing default file the listener settings of the named file would
  // not be applied at all.
  const std::string default_path = dir.Write("mailgauge.yaml", "");
  SafeConfig store;
  config::ServerSettings common = config::BuiltInConfig();
  LogCapture log;
  Status status = StartupSettings(default_path).LoadSettings(path, common, store);
  // The returned status is the modules' failure, although the listener step found a usable file
  // and set the port.
  EXPECT_THAT(status.message(), StartsWith("error reading config file: "));
  EXPECT_EQ(common.port, 7000);
  EXPECT_THAT(log.Text(), HasSubstr("使用替代配置文件：" + yml));
}

TEST(StartupSettingsTest, ListenerNamesTheAbsoluteCleanedPath) {
  TempDir dir;
  const std::string yml = dir.Write("sub/conf.yml", "port: 1\n");
  const std::string default_path = dir.Write("mailgauge.yaml", "");
  // Remembered because chdir changes the whole process, and tests that follow would otherwise run
  // in this test's directory.
  const std::string old_cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.File("sub").c_str()), 0);
  SafeConfig store;
  config::ServerSettings common = config::BuiltInConfig();
  // The modules are opened by the path as given, where the directory `other` does not exist, so
  // they fail and the status is dropped below. The listener cleans the path first:
  // ./other/..//conf.yaml becomes conf.yaml, made absolute from `sub`, and its .yml form is the
  // file written above.
  LogCapture log;
  (void)StartupSettings(default_path).LoadSettings("./other/..//conf.yaml", common, store);
  const std::string text = log.Text();
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);
  EXPECT_EQ(common.port, 1);
  // The temporary directory's own path may run through a symbolic link, which the working
  // directory's path has already resolved; canonical gives the same form.
  EXPECT_THAT(text, HasSubstr("使用替代配置文件：" + std::filesystem::canonical(yml).string()));
}

// Where the kernel and lexical cleaning disagree (".." after a symbolic
// link), the modules come from the file the kernel finds and the listener
// from the cleaned path.
TEST(StartupSettingsTest, ListenerReadsTheCleanedPathWhereItNamesAnotherFile) {
  TempDir dir;
  // This file is there only to make real/inner exist for the link.
  dir.Write("real/inner/keep", "");
  // The kernel follows `link` to real/inner and then goes up to `real`, so link/../conf.yaml is
  // real/conf.yaml. Cleaning the text drops "link/.." and leaves the conf.yaml at the top of the
  // temporary directory.
  std::filesystem::create_directory_symlink(dir.File("real/inner"), dir.File("link"));
  dir.Write("real/conf.yaml", ModuleFile("kernel") + "port: 1111\n");
  dir.Write("conf.yaml", ModuleFile("cleaned") + "port: 2222\n");
  const std::string default_path = dir.Write("mailgauge.yaml", "");
  SafeConfig store;
  config::ServerSettings common = config::BuiltInConfig();
  ASSERT_TRUE(StartupSettings(default_path).LoadSettings(dir.File("link/../conf.yaml"), common, store).ok());
  EXPECT_EQ(Ehlo(store), "kernel");
  EXPECT_EQ(common.port, 2222);
}

// The default file is read once: what the process entry read is what set-up
// uses, even when the file changes in between.
TEST(StartupSettingsTest, EachFileIsReadOnce) {
  TempDir dir;
  const std::string path = dir.Write("mailgauge.yaml", ModuleFile("first") + "port: 1111\nscrape_uri: a\n");
  StartupSettings startup(path);
  SafeConfig store;
  ASSERT_TRUE(startup.LoadDefaultModules(store));
  // Rewritten between the steps with a different EHLO name, port and scrape URI, so each value
  // checked below tells which reading it came from.
  dir.Write("mailgauge.yaml", ModuleFile("second") + "port: 2222\nscrape_uri: b\n");
  config::ServerSettings common = config::BuiltInConfig();
  ASSERT_TRUE(startup.LoadSettings(path, common, store).ok());
  ScrapeSettings settings;
  startup.LoadUnusedSettings(settings);
  EXPECT_EQ(Ehlo(store), "first");
  EXPECT_EQ(common.port, 1111);
  EXPECT_EQ(settings.scrape_uri, "a");
}

// The process entry's lines and set-up's, in order, when only the ".yml"
// form of the default file exists.
TEST(StartupSettingsTest, LinesInOrderWithOnlyTheYmlFile) {
  TempDir dir;
  const std::string path = dir.File("mailgauge.yaml");
  const std::string yml = dir.Write("mailgauge.yml", ModuleFile("yml") + "port: 7\n");
  StartupSettings startup(path);
  SafeConfig store;
  std::vector<std::string> entry;
  {
    // The capture lives only in this block, so the lines of LoadDefaultModules stay apart from
    // those of the calls after it.
    LogCapture log;
    EXPECT_TRUE(startup.LoadDefaultModules(store));
    entry = log.Lines();
  }
  // The last line mixes two sources: port 7 comes from the .yml file, and the address and metrics
  // path are filled-in defaults.
  const std::vector<std::string> want_entry = {
      "配置文件路径: " + path,
      "Using alternative config file: " + yml,
      "成功加载SMTP配置文件: " + path,
      "使用替代配置文件：" + yml,
      "SMTP服务器配置 - 地址: 0.0.0.0, 端口: 7, 指标路径: /metrics",
  };
  ASSERT_EQ(entry.size(), want_entry.size());
  // The closing quote belongs to the log's msg="..." field. Including it means nothing may follow
  // the expected text, so a longer path or an added remark would not match.
  for (std::size_t i = 0; i < entry.size(); ++i) EXPECT_THAT(entry[i], HasSubstr(want_entry[i] + "\"")) << i;

  config::ServerSettings common = config::BuiltInConfig();
  ScrapeSettings settings;
  LogCapture log;
  ASSERT_TRUE(startup.LoadSettings(path, common, store).ok());
  startup.LoadUnusedSettings(settings);
  const std::vector<std::string> lines = log.Lines();
  const int missing = LineWith(lines, "Config file " + path + " does not exist, using default configuration");
  const int alternative = LineWith(lines, "Using alternative config file: " + yml);
  const int loaded = LineWith(lines, "Loaded SMTP config file: " + path);
  const int not_found = LineWith(lines, path + " file not found");
  // Positions 0 to 3 below account for all four lines, so the alternative is announced just once
  // here and no listener line appears.
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(alternative, 1);
  EXPECT_EQ(loaded, 2);
  EXPECT_EQ(not_found, 3);
  EXPECT_EQ(common.port, 8080);  // built-in: the server settings read no alternative
}

TEST(StartupSettingsTest, DefaultFileMissingIsLoggedAndStartUpGoesOn) {
  TempDir dir;
  const std::string path = dir.File("mailgauge.conf");
  SafeConfig store;
  LogCapture log;
  EXPECT_FALSE(StartupSettings(path).LoadDefaultModules(store));
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << log.Text();
  EXPECT_THAT(lines[1], HasSubstr("level=error msg=\"加载配置文件错误: config file not found: " + path + "\""));
  EXPECT_THAT(lines[2], HasSubstr("level=warning msg=\"使用默认配置\""));
  EXPECT_TRUE(store.Snapshot()->modules.empty());
}

// The example operators copy from must load, and its default module must run
// the whole conversation: a request without a module gets the plain probe.
TEST(StartupSettingsTest, TheExampleConfigurationLoads) {
  SafeConfig store;
  LogCapture log;
  // With the TLS maker the binary hands over: the example's domain module
  // has a context of its own made.
  ASSERT_TRUE(StartupSettings(MAILGAUGE_SOURCE_DIR "/examples/mailgauge.yaml", probe::NewClientContext)
                  .LoadDefaultModules(store))
      << log.Text();
  // Copies the map, so the references taken below do not depend on the temporary snapshot.
  auto modules = store.Snapshot()->modules;
  ASSERT_EQ(modules.count("default"), 1u);
  const Module& fallback = modules.at("default");
  EXPECT_EQ(fallback.smtp.quit_after, QuitAfter::kNever);
  EXPECT_EQ(fallback.smtp.ip_protocol, IpProtocol::kAny);
  // Every key in it is known, and every mode word.
  EXPECT_THAT(log.Text(), Not(HasSubstr("level=warning"))) << log.Text();
  EXPECT_FALSE(fallback.smtp.step_metrics);
  ASSERT_EQ(modules.count("inbound_mx"), 1u);
  EXPECT_EQ(modules.at("inbound_mx").smtp.quit_after, QuitAfter::kRcpt);
}

// What a file says that is ignored or means plain text is logged as a
// warning naming the file, the line and the key, once per file however
// often the file is used; the server settings' keys are no strangers.
TEST(StartupSettingsTest, UnknownKeysAndModeWordsAreWarnedAboutOncePerFile) {
  TempDir dir;
  const std::string path = dir.Write("mailgauge.yaml",
                                     "web_config_file: \"\"\n"
                                     "log: {level: info, max_sise: 1MB}\n"
                                     "modules:\n"
                                     "  mod:\n"
                                     "    smtp:\n"
                                     "      tls: TLS\n"
                                     "      allowed_target: [\"mx.example:25\"]\n");
  const std::string named = dir.Write("named.yaml", ModuleFile("named") + "      ehlo_name: x\n");
  StartupSettings startup(path);
  SafeConfig store;
  LogCapture log;
  ASSERT_TRUE(startup.LoadDefaultModules(store));
  config::ServerSettings common = config::BuiltInConfig();
  ASSERT_TRUE(startup.LoadSettings(path, common, store).ok());
  // The first file is used twice and this one once. Warning at each use would give 3 + 3 + 1 = 7
  // lines, and once per file gives the 4 checked below.
  ASSERT_TRUE(startup.LoadSettings(named, common, store).ok());
  const std::vector<std::string> lines = log.Lines();
  std::vector<std::string> warnings;
  for (const std::string& line : lines) {
    if (line.find("level=warning") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 4u) << log.Text();
  EXPECT_THAT(warnings[0], HasSubstr(path + ": line 2: log.max_sise: unknown key, ignored\""));
  // The mode word's quotes stand inside a quoted log field, so the log escapes them and the
  // expected text holds a backslash before each.
  EXPECT_THAT(warnings[1], HasSubstr(path + ": line 6: modules.mod.smtp.tls: unknown mode \\\"TLS\\\" means plain text"));
  EXPECT_THAT(warnings[2], HasSubstr(path + ": line 7: modules.mod.smtp.allowed_target: unknown key, ignored\""));
  EXPECT_THAT(warnings[3], HasSubstr(named + ": line 5: modules.mod.smtp.ehlo_name: unknown key, ignored\""));
  // Warned before the file's modules are taken.
  EXPECT_LT(LineWith(lines, "allowed_target"), LineWith(lines, "成功加载SMTP配置文件: "));
}

// The routes of the module file are read after its modules and resolved as
// they are: the mailbox's password file read, its own TLS context made with
// the maker. Their keys are known at the top level; a misspelt key inside a
// route is warned about with the file, the line and the key.
TEST(StartupSettingsTest, RoutesAreResolvedAndTheirUnknownKeysWarnedAbout) {
  TempDir dir;
  // The file ends in a newline that must not become part of the password checked below.
  const std::string password = dir.Write("imap", "s3cret\n");
  const std::string path = dir.Write("mailgauge.yaml",
                                     "state_dir: " + dir.path() + "\n"
                                     "modules:\n"
                                     "  send: {prober: smtp, smtp: {mail_to: box@example.org}}\n"
                                     "routes:\n"
                                     "  r:\n"
                                     "    module: send\n"
                                     "    target: mx.example.org:25\n"
                                     "    max_wiat: 1m\n"
                                     "    imap:\n"
                                     "      target: imap.example.org:993\n"
                                     "      tls: tls\n"
                                     "      username: u\n"
                                     "      password_file: " + password + "\n"
                                     "      tls_config: {min_version: TLS12}\n");
  StartupSettings startup(path, probe::NewClientContext);
  SafeConfig store;
  LogCapture log;
  config::ServerSettings common = config::BuiltInConfig();
  ASSERT_TRUE(startup.LoadSettings(path, common, store).ok()) << log.Text();
  EXPECT_EQ(common.state_dir, dir.path());
  const Result<RouteSettings> routes = startup.LoadRoutes(path);
  ASSERT_TRUE(routes.ok()) << routes.status().message();
  ASSERT_EQ(routes->routes.size(), 1u);
  EXPECT_EQ(routes->routes[0].imap.password, "s3cret");
  EXPECT_NE(routes->routes[0].imap.tls_config.client_context, nullptr);
  std::vector<std::string> warnings;
  for (const std::string& line : log.Lines()) {
    if (line.find("level=warning") != std::string::npos) warnings.push_back(line);
  }
  // One warning in all, so state_dir, modules and routes passed as known keys. It is counted
  // before the second object below adds its own lines to the same log.
  ASSERT_EQ(warnings.size(), 1u) << log.Text();
  EXPECT_THAT(warnings[0], HasSubstr(path + ": line 8: routes.r.max_wiat: unknown key, ignored\""));

  // Without a TLS library the mailbox must not go out with less than it
  // asked for.
  StartupSettings bare(path);
  // Loading the settings still succeeds without a maker, since only the route asks for TLS
  // settings; the refusal has to come from LoadRoutes.
  ASSERT_TRUE(bare.LoadSettings(path, common, store).ok()) << log.Text();
  const Result<RouteSettings> refused = bare.LoadRoutes(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("line 14: routes.r.imap.tls_config: "));
}

TEST(StartupSettingsTest, UnusedSettingsReadTheFirstDocument) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string want_scrape_uri;
    bool want_insecure;
    std::string want_error;  // after "Failed to unpack config: "; empty: none logged
  } cases[] = {
      {"scrape_uri: http://x\ninsecure: yes\nport: 1\n---\nscrape_uri: second\n", "http://x", true, ""},
      // An explicit empty document is a document: nothing changes.
      {"---\n", "kept", true, ""},
      {"", "kept", true, "EOF"},
      {"# just a comment\n\n", "kept", true, "EOF"},
      {"insecure: maybe\n", "kept", true, "yaml: type mismatch: line 1: insecure: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The seed makes an untouched field recognisable: "kept" appears in no file. In the last row
    // `insecure` fails to parse, and both fields must still hold what they had.
    ScrapeSettings settings{"kept", true};
    LogCapture log;
    StartupSettings(dir.Write("a.yaml", c.text)).LoadUnusedSettings(settings);
    EXPECT_EQ(settings.scrape_uri, c.want_scrape_uri);
    EXPECT_EQ(settings.insecure, c.want_insecure);
    if (c.want_error.empty()) {
      // A file that reads must leave the log silent, and that includes the one with an empty
      // document.
      EXPECT_EQ(log.Text(), "");
    } else {
      EXPECT_THAT(log.Text(), HasSubstr("Failed to unpack config: " + c.want_error));
      EXPECT_THAT(log.Text(), HasSubstr("Use default config"));
    }
  }
}

TEST(StartupSettingsTest, UnusedSettingsOfAMissingFileAreLoggedAndIgnored) {
  TempDir dir;
  ScrapeSettings settings{"kept", true};
  LogCapture log;
  StartupSettings(dir.File("mailgauge.yaml")).LoadUnusedSettings(settings);
  EXPECT_THAT(log.Text(), HasSubstr(dir.File("mailgauge.yaml") + " file not found"));
  // A missing file does not count as a failure to unpack: it gets its own line and the settings
  // stay as they are.
  EXPECT_THAT(log.Text(), Not(HasSubstr("Failed to unpack config")));
  EXPECT_EQ(settings.scrape_uri, "kept");
}

TEST(StartupSettingsTest, UnusedSettingsOfAFileThatCannotBeOpened) {
  // A socket exists for stat but cannot be opened, even by root.
  TempDir dir;
  const std::string path = dir.File("sock.yaml");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Binding puts the socket at `path`; with nothing there the test would only see the missing-file
  // line.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ScrapeSettings settings;
  LogCapture log;
  StartupSettings(path).LoadUnusedSettings(settings);
  ::close(fd);
  EXPECT_THAT(log.Text(), HasSubstr("Failed to open config file: open " + path));
  // The same failure is logged twice, first as a file that did not open and then as the reason the
  // unpacking failed.
  EXPECT_THAT(log.Text(), HasSubstr("Failed to unpack config: open " + path));
}

TEST(StartupSettingsTest, UnusedSettingsReadFailureHasNoOpenMessage) {
  TempDir dir;
  ScrapeSettings settings;
  LogCapture log;
  // The helper leaves a directory at the path: opening it for reading works and the read itself
  // fails. That is why the message says "read" and the open message must be absent.
  StartupSettings(testing::Unreadable(dir, "mailgauge.yaml")).LoadUnusedSettings(settings);
  EXPECT_THAT(log.Text(), Not(HasSubstr("Failed to open config file")));
  EXPECT_THAT(log.Text(), HasSubstr("Failed to unpack config: read "));
}

}  // namespace
}  // namespace mailgauge::config
