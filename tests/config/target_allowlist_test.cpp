/*
 * Checks the entries that limit which mail targets may be used, from text to decision.
 * ParseTargetPattern turns one entry into a pattern or an error with a reason, and TargetAllowed
 * tests a split host and port against a list of patterns. The last test goes through ParseConfig
 * instead, so it also covers how an entry's error is wrapped with its line and key path, and how
 * an absent list differs from an empty one. The tests share no state; each builds its own patterns
 * or Config.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/target_allowlist.h"

namespace mailgauge::config {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A bad entry therefore
// fails the test but is left out of the result, and the remaining entries are still parsed.
std::vector<TargetPattern> List(const std::vector<std::string>& entries) {
  std::vector<TargetPattern> out;
  for (const std::string& entry : entries) {
    auto pattern = ParseTargetPattern(entry);
    EXPECT_TRUE(pattern.ok()) << entry << ": " << pattern.status().message();
    if (pattern.ok()) out.push_back(*pattern);
  }
  return out;
}

TEST(TargetAllowlistTest, Matching) {
  const auto allowed = List({"smtp.example.com:587", "*.Example.NET:465", "192.0.2.0/24:25", "[2001:db8::]/32:*",
                             "198.51.100.7:*", "[2001:db8:ffff::1]:2525", "relay.test.:25", "[::ffff:203.0.113.0]/120:25"});
  struct Case {
    const char* host;  // as split from the target: no brackets
    // Empty when the target's port is unknown. Such a target does not fit an entry with a fixed
    // port: smtp.example.com without a port is refused although port 587 is listed.
    std::optional<std::uint16_t> port;
    bool allowed;
  };
  const Case cases[] = {
      // exact names: letter case and one final dot do not matter; the port must match
      {"smtp.example.com", 587, true},
      {"SMTP.Example.COM.", 587, true},
      {"smtp.example.com", 465, false},
      {"smtp.example.com", std::nullopt, false},
      {"mx.smtp.example.com", 587, false},
      {"smtp.example.com.evil.test", 587, false},
      {"smtp.example.co", 587, false},
      {"relay.test", 25, true},
      // wildcard: any depth below the domain, never the domain itself or a look-alike
      {"mx.example.net", 465, true},
      {"a.b.EXAMPLE.net", 465, true},
      {"example.net", 465, false},
      {"badexample.net", 465, false},
      {"mx.example.net", 25, false},
      {".example.net", 465, false},
      // IPv4 range and single address
      {"192.0.2.0", 25, true},
      {"192.0.2.255", 25, true},
      {"192.0.3.1", 25, false},
      {"192.0.2.9", 26, false},
      {"::ffff:192.0.2.9", 25, true},  // an IPv4-mapped target is its IPv4 address
      {"198.51.100.7", 1, true},
      {"198.51.100.8", 1, false},
      {"203.0.113.200", 25, true},  // a mapped range is its IPv4 range
      // IPv6 range (any port), single address, zone ignored
      {"2001:db8::1", 9999, true},
      {"2001:DB8:1234::", 25, true},
      {"2001:db9::1", 25, false},
      {"fe80::1%eth0", 25, false},
      {"2001:db8:ffff::1", 2525, true},
      {"2001:db8:ffff::1%1", 2525, true},
      // names never match address entries, nor addresses name entries
      {"localhost", 25, false},
      {"192.0.2.1.nip.io", 25, false},
      {"127.0.0.1", 587, false},
      {"", 25, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TargetAllowed(allowed, c.host, c.port), c.allowed)
        << c.host << ":" << (c.port ? std::to_string(*c.port) : "?");
  }
  EXPECT_FALSE(TargetAllowed({}, "smtp.example.com", 587));  // an empty list admits nothing
  // A prefix length of 0 fixes no address bits, so the range covers all of IPv4, and the * port
  // also admits a target whose port is unknown.
  EXPECT_TRUE(TargetAllowed(List({"0.0.0.0/0:*"}), "203.0.113.9", std::nullopt));
}

TEST(TargetAllowlistTest, InvalidEntries) {
  struct Case {
    const char* entry;
    // Compared with the whole message, so changing the wording in the parser breaks this table.
    // The message does not name the entry; the config reader adds that itself, as the next test
    // shows.
    const char* reason;
  };
  const Case cases[] = {
      {"smtp.example.com", "missing port"},
      {"smtp.example.com:", "the port must be a number from 1 to 65535 or *"},
      {"smtp.example.com:0", "the port must be a number from 1 to 65535 or *"},
      {"smtp.example.com:65536", "the port must be a number from 1 to 65535 or *"},
      {"smtp.example.com:smtp", "the port must be a number from 1 to 65535 or *"},
      {":25", "missing host"},
      {"2001:db8::1:25", "an IPv6 address must be in brackets"},
      {"[2001:db8::1:25", "missing ']'"},
      {"[2001:db8::1]", "missing port"},
      {"[2001:db8::1]25", "unexpected text after ']'"},
      {"[192.0.2.1]:25", "not an IPv6 address in brackets"},
      {"[fe80::1%eth0]:25", "an IPv6 zone is not allowed"},
      {"192.0.2.0/33:25", "the prefix length must be a number from 0 to 32"},
      {"192.0.2.0/:25", "the prefix length must be a number from 0 to 32"},
      {"[2001:db8::]/129:25", "the prefix length must be a number from 0 to 128"},
      {"192.0.2.1/24:25", "the address has bits set beyond the prefix length"},
      {"example.com/24:25", "an address range needs an IP address"},
      {"192.0.2.256:25", "not a host name, *.domain, IP address or address range"},
      {"*:25", "not a host name, *.domain, IP address or address range"},
      {"a.*.example.com:25", "not a host name, *.domain, IP address or address range"},
      {"*example.com:25", "not a host name, *.domain, IP address or address range"},
      {"exa mple.com:25", "not a host name, *.domain, IP address or address range"},
      {"a..b:25", "not a host name, *.domain, IP address or address range"},
  };
  for (const Case& c : cases) {
    auto pattern = ParseTargetPattern(c.entry);
    // ASSERT leaves the test at the first entry that is wrongly accepted, before its error message
    // is looked at.
    ASSERT_FALSE(pattern.ok()) << c.entry;
    EXPECT_EQ(pattern.status().message(), c.reason) << c.entry;
  }
}

TEST(TargetAllowlistTest, ReadFromTheModuleFile) {
  Config config;
  ASSERT_TRUE(ParseConfig(R"(modules:
  listed:
    smtp:
      allowed_targets: ["smtp.example.com:587", "[2001:db8::]/32:*"]
  empty:
    smtp:
      allowed_targets: []
  none:
    smtp: {}
)",
                          config)
                  .ok());
  // Must come before the uses of -> below, which need a list that is set. The size check in turn
  // guards at(1), which would throw on a shorter list.
  ASSERT_TRUE(config.modules["listed"].smtp.allowed_targets);
  ASSERT_EQ(config.modules["listed"].smtp.allowed_targets->size(), 2u);
  // The pattern keeps the entry's text as written in the file, brackets and prefix length
  // included.
  EXPECT_EQ(config.modules["listed"].smtp.allowed_targets->at(1).text, "[2001:db8::]/32:*");
  // An empty list is set but has no elements, which admits no target; with the key left out the
  // field stays unset. Code reading the field has to keep these two apart.
  ASSERT_TRUE(config.modules["empty"].smtp.allowed_targets);
  EXPECT_TRUE(config.modules["empty"].smtp.allowed_targets->empty());
  EXPECT_FALSE(config.modules["none"].smtp.allowed_targets);

  // Every bad entry is reported with its line, like any other mismatch.
  Config bad;
  const Status status = ParseConfig(R"(modules:
  m:
    smtp:
      allowed_targets:
        - smtp.example.com:587
        - smtp.example.com
        - [nested]
      auth:
        username: [x]
)",
                                    bad);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(),
            "yaml: type mismatches: line 6: modules.m.smtp.allowed_targets[1]: \"smtp.example.com\" is not an "
            "allowed target (missing port); line 7: modules.m.smtp.allowed_targets[2]: a sequence is not an "
            "allowed target; line 9: modules.m.smtp.auth.username: a sequence is not text");
  // Starts from a fresh Config so that nothing left by the previous parse can affect this one. In
  // the YAML below, the colon before 587 has no space after it, so the value is one plain string
  // and not a mapping.
  bad = {};
  EXPECT_EQ(ParseConfig("modules:\n  m:\n    smtp:\n      allowed_targets: smtp.example.com:587\n", bad).message(),
            "yaml: type mismatch: line 4: modules.m.smtp.allowed_targets: \"smtp.example.com:587\" is not a sequence");

  // The key without a value must not lift the list: it is an error with its
  // line, not "any target", and so is an explicit null.
  for (const std::string value : {"", " ~", " null"}) {
    bad = {};
    EXPECT_EQ(ParseConfig("modules:\n  m:\n    smtp:\n      allowed_targets:" + value + "\n      ehlo: x\n", bad)
                  .message(),
              "yaml: type mismatch: line 4: modules.m.smtp.allowed_targets: no value: give a list of targets ([] "
              "allows none) or leave the key out")
        << value;
  }
}

}  // namespace
}  // namespace mailgauge::config
