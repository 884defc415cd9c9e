// A target's port may be a service name ("smtp"). The services database
// behind such a name may read files or ask a directory service over the
// network, which must never hold up an event loop: the names are read once,
// when the prober is made. The database's entry points are wrapped here to
// count the calls a probe makes.
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "probe/services.h"
#include "probe_test_support.h"

namespace {

std::atomic<int> g_database_calls{0};

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int getservbyname_r(const char* name, const char* proto, servent* entry, char* buffer,
                               std::size_t size, servent** result) {
  ++g_database_calls;
  static const auto next = Next<int (*)(const char*, const char*, servent*, char*, std::size_t, servent**)>(
      "getservbyname_r");
  return next(name, proto, entry, buffer, size, result);
}

extern "C" servent* getservbyname(const char* name, const char* proto) {
  ++g_database_calls;
  static const auto next = Next<servent* (*)(const char*, const char*)>("getservbyname");
  return next(name, proto);
}

extern "C" int getservent_r(servent* entry, char* buffer, std::size_t size, servent** result) {
  ++g_database_calls;
  static const auto next = Next<int (*)(servent*, char*, std::size_t, servent**)>("getservent_r");
  return next(entry, buffer, size, result);
}

namespace mailgauge::probe {
namespace {

using ServiceNameTest = ProbeTestBase;

TEST_F(ServiceNameTest, AProbeNeverAsksTheServicesDatabase) {
  // The allow-list reads the port before anything is connected.
  auto only = [](const char* entry) {
    auto pattern = config::ParseTargetPattern(entry);
    EXPECT_TRUE(pattern.ok());
    return std::make_shared<const std::vector<config::TargetPattern>>(1, *pattern);
  };
  config::SMTPProbe settings = Settings();
  const int before = g_database_calls.load();

  settings.allowed_targets = only("127.0.0.1:26");
  EXPECT_EQ(Outcome("127.0.0.1:smtp", settings),
            "Target not allowed: 127.0.0.1:smtp matches no entry of allowed_targets");
  EXPECT_EQ(Outcome("127.0.0.1:no-such-service", Settings()),
            "Failed to connect to SMTP server: dial tcp: lookup tcp/no-such-service: unknown port");
  if (SystemServices().Find("smtp") == 25) {
    // Admitted as port 25; an IPv6-only module then stops before connecting.
    settings.allowed_targets = only("127.0.0.1:25");
    settings.ip_protocol = config::IpProtocol::kIp6;
    settings.ip_protocol_fallback = false;
    EXPECT_EQ(Outcome("127.0.0.1:smtp", settings), "DNS lookup failed: lookup 127.0.0.1: no IPv6 address");
  }
  EXPECT_EQ(g_database_calls.load(), before);
}

TEST(ServiceTable, FirstEntryOfANameCountsAndCaseMatters) {
  ServiceTable table;
  table.Add("smtp", 25);
  table.Add("mail", 25);
  table.Add("smtp", 2525);
  EXPECT_EQ(table.Find("smtp"), 25);
  EXPECT_EQ(table.Find("mail"), 25);
  EXPECT_EQ(table.Find("SMTP"), std::nullopt);
  EXPECT_EQ(table.Find(std::string_view("smtp\0x", 6)), std::nullopt);
}

}  // namespace
}  // namespace mailgauge::probe
