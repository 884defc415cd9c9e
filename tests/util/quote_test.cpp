// Quoting for answers and messages, and escaping for log lines.
#include "util/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace mailgauge::util {
namespace {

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
      {"/etc/a b.txt", R"("/etc/a b.txt")"},
      {"\u2028\ufeff", R"("\u2028\ufeff")"},        // a separator and a format character
      {"\U000F0000", R"("\U000f0000")"},              // private use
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
      // Typed "\n" and a real line feed read back differently.
      {"a\\nb", R"(a\\nb)"},
      {"中文 \"quoted\" \xff\xc3", R"(中文 "quoted" \xff\xc3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.want) << c.in;
}

TEST(EscapeForLog, AMessageKeepsItsLineFeedsAndBackslashes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"SMTP error 550: first\nsecond", "SMTP error 550: first\nsecond"},
      {"\r\x1b[2J\x1b]0;title\x07 \xc2\x9b", R"(\x0d\x1b[2J\x1b]0;title\x07 \u009b)"},
      {"lookup h\xe9t\xff: no such host", R"(lookup h\xe9t\xff: no such host)"},
      {"already \\x0a escaped, 中文, café", "already \\x0a escaped, 中文, café"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in, LogText::kMessage), c.want) << c.in;
}

}  // namespace
}  // namespace mailgauge::util
