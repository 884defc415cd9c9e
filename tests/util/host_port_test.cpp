// Splitting "host:port" for probe targets and listen addresses.
#include "util/host_port.h"

#include <string>

#include <gtest/gtest.h>

namespace mailgauge::util {
namespace {

// Brackets around a host are removed and let it contain colons; without them a second colon is
// ambiguous, so "::1:25" is refused. The port is not checked to be a number: "smtp" and an empty
// port both pass.
TEST(SplitHostPort, SplitsAndRejectsLikeTheStandardSplitter) {
  struct Case {
    std::string in;
    // An empty string is a valid expected host, as in ":25", so only nullptr can mark the error
    // cases.
    const char* host;  // nullptr: an error is expected
    const char* port_or_error;
  };
  const Case cases[] = {
      {"mail.example.com:25", "mail.example.com", "25"},
      {"127.0.0.1:587", "127.0.0.1", "587"},
      {"[::1]:465", "::1", "465"},
      {"[fe80::1%eth0]:25", "fe80::1%eth0", "25"},
      {":25", "", "25"},
      {"host:", "host", ""},
      {"host:smtp", "host", "smtp"},
      {"[]:25", "", "25"},
      {"", nullptr, "missing port in address"},
      {"mail.example.com", nullptr, "missing port in address"},
      {"::1:25", nullptr, "too many colons in address"},
      {"[::1]", nullptr, "missing port in address"},
      {"[::1]x:25", nullptr, "missing port in address"},
      {"[::1]:25:26", nullptr, "too many colons in address"},
      {"[::1:25", nullptr, "missing ']' in address"},
      {"a[b:25", nullptr, "unexpected '[' in address"},
      {"a]b:25", nullptr, "unexpected ']' in address"},
      {"[a]:2]5", nullptr, "unexpected ']' in address"},
      {"[a]:[5", nullptr, "unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto split = SplitHostPort(c.in);
    if (c.host != nullptr) {
      // Must hold before split-> is used below; on failure the status message says why.
      ASSERT_TRUE(split.ok()) << split.status().message();
      EXPECT_EQ(split->host, c.host);
      EXPECT_EQ(split->port, c.port_or_error);
    } else {
      ASSERT_FALSE(split.ok());
      // Every rejected form shares this kind, so only the message tells the causes apart.
      EXPECT_EQ(split.status().kind(), Status::Kind::kInvalidArgument);
      EXPECT_EQ(split.status().message(), c.port_or_error);
    }
  }
}

}  // namespace
}  // namespace mailgauge::util
