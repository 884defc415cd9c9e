// Lexical path cleaning for file names and request paths.
#include "util/clean_path.h"

#include <gtest/gtest.h>

namespace mailgauge::util {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"a/..", "."},
      {"/", "/"},
      {"//a///b//", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},  // nothing above the root
      {"a/../../b", "../b"},  // a relative path keeps what it cannot resolve
      {"../../a/..", "../.."},
      {"./a/b/", "a/b"},
      {"/etc/mailgauge/../web.yml", "/etc/web.yml"},
      {"a/...", "a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace mailgauge::util
