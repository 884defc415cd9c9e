// The one UTF-8 decoder and the hex escapes the escapers share.
#include "util/utf8.h"

#include <string>

#include <gtest/gtest.h>

#include "util/quote.h"

namespace mailgauge::util {
namespace {

// A rejected sequence reports value 0 and size 1 however many bytes looked wrong, so a caller
// stepping by size moves on and can pick up the next good byte: after "\xc3(" fails, "(" is still
// there to decode.
TEST(Utf8, DecodesOrRejectsTheFirstSequence) {
  struct Case {
    std::string in;
    char32_t value;  // 0 when invalid
    std::size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},  // valid: U+0000
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", 0, 1},  // above U+10FFFF
      {"\xc0\xaf", 0, 1},          // overlong
      {"\xe0\x80\xaf", 0, 1},      // overlong
      {"\xed\xa0\x80", 0, 1},      // a surrogate
      {"\xe2\x82", 0, 1},          // truncated
      {"\xc3(", 0, 1},             // not a continuation byte
      {"\x80", 0, 1},              // a lone continuation byte
      {"\xff", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    const Rune rune = DecodeRune(c.in);
    // Value 0 alone is ambiguous, so the first byte separates a real U+0000 from a rejected
    // sequence.
    EXPECT_EQ(rune.valid, c.value != 0 || c.in[0] == '\0');
    EXPECT_EQ(rune.value, c.value);
    EXPECT_EQ(rune.size, c.size);
  }
}

TEST(Utf8, FindsTheFirstInvalidByte) {
  EXPECT_EQ(FindInvalidUtf8(""), std::string_view::npos);
  EXPECT_EQ(FindInvalidUtf8("plain café €"), std::string_view::npos);
  // Offsets count bytes, not characters: "ok" takes two and the é two more, so the bad byte is at
  // 4.
  EXPECT_EQ(FindInvalidUtf8("ok\xc3\xa9\xff rest"), 4u);
  // A truncated sequence is reported at its lead byte, not at the end of the input.
  EXPECT_EQ(FindInvalidUtf8("ab\xe2\x82"), 2u);
  EXPECT_TRUE(IsValidUtf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xed\xbf\xbf"));
}

// The letter x gives two digits, u four and U eight, zero-padded; each call appends, so the four
// results build up in one string.
TEST(AppendHexEscape, WidthFollowsTheLetter) {
  std::string out;
  AppendHexEscape(out, 'x', 0x1b);
  AppendHexEscape(out, 'x', 0xff);
  AppendHexEscape(out, 'u', 0xa0);
  AppendHexEscape(out, 'U', 0x1f600);
  EXPECT_EQ(out, R"(\x1b\xff\u00a0\U0001f600)");
}

}  // namespace
}  // namespace mailgauge::util
