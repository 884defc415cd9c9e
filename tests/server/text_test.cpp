// Query decoding, quoting for answers and escaping for log lines.
#include <gtest/gtest.h>

#include "server/query.h"
#include "server/quote.h"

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

TEST(Quote, Table) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"default", "\"default\""},
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},                       // not UTF-8
      {"a\xc3", R"("a\xc3")"},                     // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},               // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // a surrogate
      {"中文模块", "\"中文模块\""},                // letters of any script stay
      {"café €", "\"café €\""},
      {"\xc2\xa0", R"("\u00a0")"},                 // no-break space: not printable
      {"\xe2\x80\x8b", R"("\u200b")"},             // zero-width space (a format character)
      {"\xc2\x85", R"("\u0085")"},                 // a C1 control
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},     // a tag character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // an emoji is a symbol
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(EscapeForLog, ControlCharactersCannotSplitOrForgeALine) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain-name_1", "plain-name_1"},
      {"x\ny", R"(x\ny)"},
      {"x\r\n[ERROR] forged", R"(x\x0d\n[ERROR] forged)"},
      {std::string("\0\t\x1b[31m\x7f", 8), R"(\x00\x09\x1b[31m\x7f)"},
      {"\xc2\x9b" "2J", R"(\u009b2J)"},
      {"中文 \"quoted\" back\\slash \xff", "中文 \"quoted\" back\\slash \xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mailgauge::server
