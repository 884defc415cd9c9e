#include "http/path.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

namespace mailgauge::http {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},           {"/", "/"},             {"/a", "/a"},          {"/a/", "/a/"},
      {"//", "/"},         {"/a//b", "/a/b"},      {"///a///", "/a/"},    {"/./a", "/a"},
      {"/a/./b/.", "/a/b"}, {"/a/../b", "/b"},     {"/a/b/..", "/a"},     {"/..", "/"},
      {"/../../a", "/a"},  {"/a/../../b/", "/b/"}, {"a/b", "/a/b"},       {"/a/.../b", "/a/.../b"},
      {"/.a/..b", "/.a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input: " << c.in;
}

TEST(IsCleanPath, AgreesWithCleanPath) {
  for (const char* path : {"", "/", "/a", "/a/", "//", "/a//b", "///a///", "/./a", "/a/./b/.", "/a/../b", "/a/b/..",
                           "/..", "/.", "/a/.", "/a/..", "a/b", "a", "/a/.../b", "/.a/..b", "/a/b/c/", "/a/b//"}) {
    EXPECT_EQ(IsCleanPath(path), CleanPath(path) == path) << "input: " << path;
  }
}

// Common targets take a shortcut; it must split them exactly as the general
// parser does.
TEST(ParseTarget, PlainTargetsSplitAsTheGeneralParserDoes) {
  for (const char* target : {"/", "/metrics", "/probe?target=127.0.0.1:25&module=x", "/a/b/", "/a?", "/a??b",
                             "/a?x=/y?z", "/!$&'()*+,;=:@-._~", "/a/./b/../c", "/a//b", "/x?q=a!b@c:d"}) {
    auto general = boost::urls::parse_origin_form(target);
    ASSERT_TRUE(general) << target;
    auto ours = ParseTarget(target);
    ASSERT_TRUE(ours.ok()) << target;
    EXPECT_EQ(ours->path, general->path()) << target;
    EXPECT_EQ(ours->raw_query, general->has_query() ? std::string(general->encoded_query()) : "") << target;
  }
}

TEST(ParseTarget, SplitsAndDecodes) {
  auto t = ParseTarget("/probe?target=a%3A1&module=x+y");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->path, "/probe");
  EXPECT_EQ(t->raw_query, "target=a%3A1&module=x+y");  // the query stays raw

  auto decoded = ParseTarget("/a%20b/%2e%2e");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->path, "/a b/..");
  EXPECT_EQ(decoded->raw_query, "");

  auto absolute = ParseTarget("http://example.org/x?y=1");
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(absolute->path, "/x");
  EXPECT_EQ(absolute->raw_query, "y=1");
}

// Anything a request line can carry is split; what the query means is the
// route's business, and a stray "%" in the path stays as it is.
TEST(ParseTarget, AcceptsWhatARequestLineCanCarry) {
  struct Case {
    const char* in;
    const char* path;
    const char* raw_query;
  };
  const Case cases[] = {
      {"/probe?module=plain&target=[::1]:25", "/probe", "module=plain&target=[::1]:25"},
      {"/probe?target=127.0.0.1:25&x=%zz", "/probe", "target=127.0.0.1:25&x=%zz"},
      {"/probe?module=n\xc3\xa9&target=x", "/probe", "module=n\xc3\xa9&target=x"},
      {"/metrics?x=%zz", "/metrics", "x=%zz"},
      {"/a%zz", "/a%zz", ""},
      {"/a%", "/a%", ""},
      {"/a%4", "/a%4", ""},
      {"/%41%2f%zz%42", "/A/%zzB", ""},
      {"/a\x80", "/a\x80", ""},
      {"/a#frag?b#c", "/a#frag", "b#c"},
      {"HTTP://example.org:80/m%zz?q", "/m%zz", "q"},
      // Absolute-form paths that are not clean, for the route table to
      // redirect: empty, rootless, or after an empty authority.
      {"http://example.org", "", ""},
      {"http://example.org?x=%zz", "", "x=%zz"},
      {"http://u@[::1]:8080?x", "", "x"},
      {"mailto:a%40b?x", "a@b", "x"},
      {"example.org:80", "80", ""},
      {"http:", "", ""},
      {"http:/a", "/a", ""},
      {"http:///a", "/a", ""},
  };
  for (const auto& c : cases) {
    auto got = ParseTarget(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(got->path, c.path) << c.in;
    EXPECT_EQ(got->raw_query, c.raw_query) << c.in;
  }
}

TEST(ParseTarget, RejectsWhatNoRequestLineHolds) {
  for (const char* bad : {"*", "", "a b", "/a b", "/a?b c", "/a\tb", "/a\x7f", "/a?\r", "127.0.0.1:80", "a/b",
                          ":x", "://x/y", "1http://x/y", "http://x#f", "http://x:y/", "http://[::1/"}) {
    EXPECT_FALSE(ParseTarget(bad).ok()) << bad;
  }
}

TEST(PathAndQuery, EscapesWhatAPathCannotHold) {
  EXPECT_EQ(PathAndQuery("/a/b", ""), "/a/b");
  EXPECT_EQ(PathAndQuery("/a b/?#", "x=1"), "/a%20b/%3F%23?x=1");
  // A backslash right after the first slash would read as "//host" to a
  // browser; escaped it stays a path.
  EXPECT_EQ(PathAndQuery("/\\evil.example/", ""), "/%5Cevil.example/");
}

}  // namespace
}  // namespace mailgauge::http
