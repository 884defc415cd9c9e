/*
 * Tests two readers, LoadServerConfig and Unpack, against real files in a temporary directory.
 * LoadServerConfig starts from built-in values, overlays the default file and then takes the
 * address, port and metrics path from the named file; a default file that is missing or fails to
 * read or parse leaves the built-in values and skips the second step. Unpack fills a small
 * Settings from the first YAML document of one file. The tests learn of LoadServerConfig's
 * failures from the log, so a LogCapture has to be in place before the call it watches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "config/server_settings.h"
#include "test_support.h"

namespace mailgauge::config {
namespace {

using std::chrono::hours;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::LogCapture;
using testing::TempDir;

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

TEST(LoadServerConfigTest, Precedence) {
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
      {"quoted port fails the parse: every built-in value stays", "port: \"9999\"\nlog: {level: info}\n",
       std::nullopt, {"127.0.0.1", 8080, "/metrics"}, "debug",
       {"Failed to parse config file: ", "Use default config"}, kLoaded},
      {"empty default file: nothing from it, then the override", "", std::nullopt,
       {"0.0.0.0", 9125, "/metrics"}, "debug", kLoaded, {}},
  };
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string default_path = dir.Path("mailgauge.yaml");
    if (c.default_file) dir.Write("mailgauge.yaml", *c.default_file);
    // Write gives back the full path, so a row with no named file passes the same path twice.
    const std::string named = c.named_file ? dir.Write("named.yaml", *c.named_file) : default_path;

    // Built afresh for each row, since the call changes the object in place.
    exporter::Config common = exporter::BuiltInConfig();
    LogCapture log;
    LoadServerConfig(default_path, named, common);
    const std::string logged = log.Text();

    EXPECT_EQ(common.address, c.want_listener.address);
    EXPECT_EQ(common.port, c.want_listener.port);
    EXPECT_EQ(common.metrics_path, c.want_listener.metrics_path);
    EXPECT_EQ(common.logging.level, c.want_level);
    for (const std::string& line : c.want_logs) EXPECT_THAT(logged, HasSubstr(line));
    for (const std::string& line : c.unwanted_logs) EXPECT_THAT(logged, Not(HasSubstr(line)));
  }
}

TEST(LoadServerConfigTest, MessagesNameTheDefaultPath) {
  TempDir dir;
  exporter::Config common = exporter::BuiltInConfig();
  {
    // Only the ".yml" alternative exists: no alternative is tried here.
    dir.Write("mailgauge.yml", "port: 1\n");
    LogCapture log;
    LoadServerConfig(dir.Path("mailgauge.yaml"), dir.Path("mailgauge.yaml"), common);
    EXPECT_THAT(log.Text(), HasSubstr("Config file " + dir.Path("mailgauge.yaml") +
                                      " does not exist, using default configuration"));
    // Port 1 would appear here had the .yml file been read.
    EXPECT_EQ(common.port, 8080);
  }
  {
    const std::string path = dir.Write("ok.yaml", "log: {level: info}\n");
    LogCapture log;
    LoadServerConfig(path, path, common);
    EXPECT_THAT(log.Text(), HasSubstr("Loaded config file from: " + path));
  }
}

TEST(LoadServerConfigTest, UnreadableDefaultFileKeepsBuiltIns) {
  TempDir dir;
  const std::string path = dir.Unreadable("mailgauge.yaml");
  exporter::Config common = exporter::BuiltInConfig();
  LogCapture log;
  // The named file is valid, so port 1 would show if the override step ran after the failed read.
  LoadServerConfig(path, dir.Write("named.yaml", "port: 1\n"), common);
  const std::string logged = log.Text();
  EXPECT_THAT(logged, HasSubstr("Failed to read config file: "));
  EXPECT_THAT(logged, HasSubstr("Use default config"));
  EXPECT_EQ(common.port, 8080);  // no override after a failed read
}

TEST(LoadServerConfigTest, LogKeysOverlayBuiltInsOneByOne) {
  TempDir dir;
  const std::string path = dir.Write("mailgauge.yaml", "log:\n  level: info\n");
  exporter::Config common = exporter::BuiltInConfig();
  LoadServerConfig(path, path, common);
  EXPECT_EQ(common.logging.level, "info");
  // None of the keys checked from here on is in the file, so a log section that sets only `level`
  // must not reset its siblings. The age is seven days.
  EXPECT_EQ(common.logging.log_path, "/var/log/vesk-exporter/mailgauge.log");
  EXPECT_EQ(common.logging.max_size, "10MB");
  EXPECT_EQ(common.logging.max_age, hours{168});
}

TEST(LoadServerConfigTest, FailedOverrideKeepsTheDefaultFileValues) {
  TempDir dir;
  const std::string path = dir.Write("mailgauge.yaml", "port: 9999\naddress: 10.0.0.1\n");
  exporter::Config common = exporter::BuiltInConfig();
  LoadServerConfig(path, dir.Path("missing.conf"), common);
  EXPECT_EQ(common.port, 9999);
  EXPECT_EQ(common.address, "10.0.0.1");
  EXPECT_EQ(common.metrics_path, "/metrics");
}

TEST(UnpackTest, ReadsTheFirstDocument) {
  TempDir dir;
  // One Settings object goes through all three calls, so the empty document is checked against the
  // values the first file left.
  Settings settings;
  ASSERT_TRUE(Unpack(dir.Write("a.yaml", "scrape_uri: http://x\ninsecure: yes\nport: 1\n---\nscrape_uri: second\n"),
                     settings)
                  .ok());
  EXPECT_EQ(settings.scrape_uri, "http://x");
  EXPECT_TRUE(settings.insecure);

  // An explicit empty document is a document: nothing changes.
  ASSERT_TRUE(Unpack(dir.Write("b.yaml", "---\n"), settings).ok());
  EXPECT_EQ(settings.scrape_uri, "http://x");

  Status status = Unpack(dir.Write("c.yaml", "insecure: maybe\n"), settings);
  EXPECT_THAT(status.message(), HasSubstr("line 1: insecure: "));
}

TEST(UnpackTest, NoDocumentIsEOF) {
  TempDir dir;
  // Unlike "---", neither text contains a YAML document, and that is an error with unchanged
  // settings rather than an empty success.
  for (const char* text : {"", "# just a comment\n\n"}) {
    Settings settings{"kept", true};
    Status status = Unpack(dir.Write("e.yaml", text), settings);
    EXPECT_EQ(status.message(), "EOF");
    EXPECT_EQ(settings.scrape_uri, "kept");
  }
}

TEST(UnpackTest, MissingFileIsLoggedAndIgnored) {
  TempDir dir;
  // Non-default values at the start make a reset visible.
  Settings settings{"kept", true};
  LogCapture log;
  EXPECT_TRUE(Unpack(dir.Path("mailgauge.yaml"), settings).ok());
  EXPECT_THAT(log.Text(), HasSubstr(dir.Path("mailgauge.yaml") + " file not found"));
  EXPECT_EQ(settings.scrape_uri, "kept");
}

TEST(UnpackTest, FileThatCannotBeOpened) {
  // A socket exists for stat but cannot be opened, even by root.
  TempDir dir;
  const std::string path = dir.Path("sock.yaml");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The socket address has a fixed-size path buffer. A strict less-than leaves room for the
  // terminating NUL that the copy of size() + 1 bytes includes.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Binding is what creates the socket's entry in the file system; without it Unpack would take
  // the missing-file path and succeed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  Settings settings;
  LogCapture log;
  Status status = Unpack(path, settings);
  ::close(fd);
  EXPECT_FALSE(status.ok());
  EXPECT_THAT(log.Text(), HasSubstr("Failed to open config file: " + status.message()));
}

TEST(UnpackTest, ReadFailureIsReturnedWithoutTheOpenMessage) {
  TempDir dir;
  Settings settings;
  LogCapture log;
  Status status = Unpack(dir.Unreadable("mailgauge.yaml"), settings);
  EXPECT_FALSE(status.ok());
  // The open message is kept for files that cannot be opened, so a failed read must show in the
  // returned status without that line.
  EXPECT_THAT(log.Text(), Not(HasSubstr("Failed to open config file")));
}

}  // namespace
}  // namespace mailgauge::config
