/*
 * Pins the exact text the SMTP helpers produce and accept: the line check, the command builders,
 * Base64 and the encoding of a message body. Command builders replace the content of the buffer
 * they are given, while the body encoders append to it. Besides fixed strings, the tests compare
 * paths that must agree: decoding against encoding, split input against whole, and the direct test
 * message against building it first and encoding it after.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/base64.h"
#include "smtp/commands.h"

namespace mailgauge::smtp {
namespace {

using namespace std::string_literals;

TEST(CheckLineTest, RejectsCarriageReturnAndLineFeed) {
  EXPECT_TRUE(CheckLine("").ok());
  EXPECT_TRUE(CheckLine("probe@example.com").ok());
  // Either character alone is refused, at the end of the text as well: on the wire it could end
  // the command early and turn the rest into another one.
  for (const std::string& bad : {"a\nb"s, "a\rb"s, "\r\n"s, "tail\n"s}) {
    const Status s = CheckLine(bad);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "smtp: a line must not contain CR or LF");
  }
}

// Each builder replaces what the line held: the probe reuses one buffer.
TEST(CommandsTest, CommandLines) {
  std::string line = "left over from the last command";
  // `line` is not cleared between calls, so each builder finds the previous command in it; the
  // caller gets a copy.
  const auto built = [&](auto write) {
    write(line);
    return line;
  };
  EXPECT_EQ(built([](std::string& l) { EhloCommand("", l); }), "EHLO ");
  EXPECT_EQ(built([](std::string& l) { EhloCommand("probe.example", l); }), "EHLO probe.example");
  EXPECT_EQ(built([](std::string& l) { HeloCommand("", l); }), "HELO ");
  EXPECT_EQ(built([](std::string& l) { MailFromCommand("a@b", false, l); }), "MAIL FROM:<a@b>");
  EXPECT_EQ(built([](std::string& l) { MailFromCommand("a@b", true, l); }), "MAIL FROM:<a@b> BODY=8BITMIME");
  // An empty sender still gets its brackets: "<>" is SMTP's null reverse-path.
  EXPECT_EQ(built([](std::string& l) { MailFromCommand("", false, l); }), "MAIL FROM:<>");
  EXPECT_EQ(built([](std::string& l) { RcptToCommand("", l); }), "RCPT TO:<>");
  EXPECT_EQ(built([](std::string& l) { RcptToCommand("c@d", l); }), "RCPT TO:<c@d>");
}

TEST(CommandsTest, AuthPlainCarriesPaddedBase64OfNulUserNulPassword) {
  std::string line = "AUTH PLAIN of an earlier probe";
  // The three logins cover each padding: 10 bytes end in "==", 6 bytes need none and 5 bytes end
  // in "=". An empty password keeps the NUL in front of it.
  AuthPlainCommand("user", "pass", line);
  EXPECT_EQ(line, "AUTH PLAIN AHVzZXIAcGFzcw==");
  AuthPlainCommand("user", "", line);
  EXPECT_EQ(line, "AUTH PLAIN AHVzZXIA");
  AuthPlainCommand("us", "p", line);
  EXPECT_EQ(line, "AUTH PLAIN AHVzAHA=");
  // The s suffix keeps the whole length; a plain literal would end at its leading NUL.
  EXPECT_EQ(Base64Decode("AHVzZXIAcGFzcw==").value(), "\0user\0pass"s);
}

TEST(Base64Test, RoundTripsAndRejectsInvalidInput) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe\x00"s, "//4A"}};
  for (const auto& [plain, encoded] : known) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    const auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
  // Line breaks inside the encoded text are skipped, not reported.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy").value(), "foobar");
  // Offsets count from 0. Input that ends too early reports its length, as "Zm9" does with 3; text
  // after complete padding is refused at its first byte, 4 in "Zg==Zg==".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zm9*", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=a", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v-", "illegal base64 data at input byte 4"},
  };
  for (const auto& [text, error] : bad) {
    const auto decoded = Base64Decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.status().message(), error) << text;
  }
}

TEST(DataEncodingTest, StuffsDotsNormalisesLineFeedsAndTerminates) {
  // A missing line end is added before the final dot, but one already there is not doubled, and a
  // lone CR at the end only gains its LF. Empty text gives just the closing dot line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"body", "body\r\n.\r\n"},
      {"line\r\n", "line\r\n.\r\n"},
      {"line\n", "line\r\n.\r\n"},
      {"a\nb\r\nc", "a\r\nb\r\nc\r\n.\r\n"},
      {".hidden\n..two\nmid.dot", "..hidden\r\n...two\r\nmid.dot\r\n.\r\n"},
      {"x\r\n.\r\ny", "x\r\n..\r\ny\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {"", ".\r\n"},
      {"ends in CR\r", "ends in CR\r\n.\r\n"},
  };
  for (const auto& [text, wire] : cases) {
    EXPECT_EQ(EncodeData(text), wire) << text;
    // Cut into two pieces anywhere (between CR and LF, before a dot), the
    // text encodes the same, after whatever the buffer already held.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      // "kept" has no line end, yet the text after it counts as the start of a line: ".hidden"
      // must become "kept..hidden".
      std::string out = "kept";
      AppendEncodedData(out, {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)});
      EXPECT_EQ(out, "kept" + wire) << text << " cut at " << cut;
    }
  }
}

TEST(DataEncodingTest, TestMessageOnTheWire) {
  const std::string message = TestMessage("probe@example.com", "sink@example.net");
  EXPECT_EQ(message,
            "From: probe@example.com\r\nTo: sink@example.net\r\nSubject: SMTP Probe\r\n\r\n"
            "This is a test message from the mailgauge.");
  EXPECT_EQ(EncodeData(message), message + "\r\n.\r\n");

  // In the last pair the line feed puts ".b" at the start of a line, so its dot is doubled, while
  // the dot of ".dot@x" follows "From: " and stays single.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"probe@example.com", "sink@example.net"}, {"", ""}, {".dot@x", "a\n.b"}}) {
    std::string out;
    AppendEncodedTestMessage(out, from, to);
    EXPECT_EQ(out, EncodeData(TestMessage(from, to))) << from << " " << to;
  }
}

}  // namespace
}  // namespace mailgauge::smtp
