// Query decoding of probe requests.
#include <gtest/gtest.h>

#include "server/query.h"

namespace mailgauge::server {
namespace {

TEST(QueryValue, Table) {
  struct Case {
    const char* query;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"target=smtp.example.org:25&module=tls", "target", "smtp.example.org:25"},
      {"target=smtp.example.org:25&module=tls", "module", "tls"},
      {"module=a&module=b", "module", "a"},           // the first value counts
      {"module=&module=b", "module", ""},             // an empty first value still counts
      {"module=my+module", "module", "my module"},    // "+" is a space
      {"module=my%2Bmodule", "module", "my+module"},  // an escaped plus is a plus
      {"target=%5B%3A%3A1%5D%3A25", "target", "[::1]:25"},
      {"module=%zz&module=ok", "module", "ok"},       // an undecodable pair is skipped
      {"module=a%", "module", ""},
      {"%zz=x&module=ok", "module", "ok"},
      {"module=a;b&module=c", "module", "c"},         // a pair holding ";" is skipped
      {"module", "module", ""},                       // a key without "="
      {"&&module=x&", "module", "x"},
      {"mod%75le=x", "module", "x"},                  // keys are decoded too
      {"Module=x", "module", ""},                     // keys are case-sensitive
      {"module=%E4%B8%AD", "module", "\xE4\xB8\xAD"},
      {"", "module", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
  }
  EXPECT_EQ(QueryValue("module=%00", "module"), std::string("\0", 1));
}

}  // namespace
}  // namespace mailgauge::server
