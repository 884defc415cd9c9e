/*
 * Checks an SMTP reply reader against server text cut into arbitrary chunks, then the helpers that
 * draw meaning from a finished Reply. The reader tests pass Consume a string_view that shrinks as
 * bytes are taken, and call TakeReply once it reports kComplete; an unfinished line stays inside
 * the reader between calls. Feed runs that loop for the table cases, while tests that look at the
 * remaining bytes or at Reset drive the reader by hand. The later tests build Reply values
 * directly, so they don't depend on parsing.
 */
#include "smtp/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/extensions.h"

namespace mailgauge::smtp {
namespace {

// Replies completed before a failure stay in `replies` beside the error, so a case that must yield
// nothing has to check both.
struct Outcome {
  std::vector<Reply> replies;
  std::string error;  // empty when the input ended cleanly
  std::string left;   // unconsumed bytes of the last chunk
};

// Feeds `chunks` one after another, collecting every complete reply.
Outcome Feed(const std::vector<std::string>& chunks) {
  // One reader serves all the chunks, so a line cut between two of them is joined inside it.
  ReplyReader reader;
  Outcome out;
  for (const std::string& chunk : chunks) {
    std::string_view input = chunk;
    while (true) {
      const auto p = reader.Consume(input);
      if (p == ReplyReader::Progress::kFailed) {
        out.error = reader.error().message();
        return out;
      }
      if (p == ReplyReader::Progress::kNeedMore) break;
      out.replies.push_back(reader.TakeReply());
      // A chunk can hold several replies, so leftover bytes go round again; a chunk used up
      // exactly ends here, without another Consume on empty input.
      if (input.empty()) break;
    }
    out.left = std::string(input);
  }
  return out;
}

TEST(ReplyReaderTest, ParsesReplies) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    int code;
    std::string text;
  };
  // The expected text joins the lines with LF, without codes, separators or line ends. An empty
  // line still counts, so "250-" then "250 last" gives "\nlast". A CR is dropped just before the
  // LF and kept elsewhere.
  const std::vector<Case> cases = {
      {"single line", {"220 mx.example ESMTP ready\r\n"}, 220, "mx.example ESMTP ready"},
      {"bare LF", {"250 ok\n"}, 250, "ok"},
      {"code alone", {"354\r\n"}, 354, ""},
      {"code and blank", {"235 \r\n"}, 235, ""},
      {"multi-line", {"250-mx.example\r\n250-8BITMIME\r\n250 STARTTLS\r\n"}, 250,
       "mx.example\n8BITMIME\nSTARTTLS"},
      {"empty continuation", {"250-\r\n250 last\r\n"}, 250, "\nlast"},
      {"split everywhere", {"2", "50", "-a\r", "\n250 ", "b\r\n"}, 250, "a\nb"},
      {"CR kept inside", {"250 a\rb\r\n"}, 250, "a\rb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Feed(c.chunks);
    ASSERT_EQ(out.error, "");
    // Stops the test before replies[0] could index an empty vector.
    ASSERT_EQ(out.replies.size(), 1u);
    EXPECT_EQ(out.replies[0].code, c.code);
    EXPECT_EQ(out.replies[0].text, c.text);
  }
}

TEST(ReplyReaderTest, LeavesBytesAfterReplyForTheNextOne) {
  ReplyReader reader;
  std::string_view input = "220 hi\r\n250 next\r\n25";
  ASSERT_EQ(reader.Consume(input), ReplyReader::Progress::kComplete);
  EXPECT_EQ(input, "250 next\r\n25");
  EXPECT_EQ(reader.TakeReply().code, 220);
  ASSERT_EQ(reader.Consume(input), ReplyReader::Progress::kComplete);
  EXPECT_EQ(reader.TakeReply().text, "next");
  // The trailing "25" moves into the reader although no reply is complete, so the view ends up
  // empty.
  EXPECT_EQ(reader.Consume(input), ReplyReader::Progress::kNeedMore);
  EXPECT_TRUE(input.empty());
}

TEST(ReplyReaderTest, TakesRepliesIntoOneReusedReply) {
  ReplyReader reader;
  Reply reply;
  // The second reply is shorter and has one line, so text left over from the first would show up
  // in the reused object.
  std::string_view input = "250-a much longer first reply\r\n250 with two lines\r\n354 go\r\n";
  ASSERT_EQ(reader.Consume(input), ReplyReader::Progress::kComplete);
  reader.TakeReply(reply);
  EXPECT_EQ(reply.code, 250);
  EXPECT_EQ(reply.text, "a much longer first reply\nwith two lines");
  ASSERT_EQ(reader.Consume(input), ReplyReader::Progress::kComplete);
  reader.TakeReply(reply);
  EXPECT_EQ(reply.code, 354);
  EXPECT_EQ(reply.text, "go");
}

TEST(ReplyReaderTest, RejectsMalformedReplies) {
  struct Case {
    std::string input;
    std::string error;
  };
  // A line needs three digits, then a space, a hyphen or its end; 099 and 600 have that shape but
  // fall outside the accepted range. The message quotes the offending line, which for "250-a",
  // "251 b" is the second one, with unprintable bytes escaped.
  const std::vector<Case> cases = {
      {"hello\r\n", "smtp: malformed reply line \"hello\""},
      {"25\r\n", "smtp: malformed reply line \"25\""},
      {"2x0 ok\r\n", "smtp: malformed reply line \"2x0 ok\""},
      {"250_ok\r\n", "smtp: malformed reply line \"250_ok\""},
      {"099 ok\r\n", "smtp: invalid reply code in \"099 ok\""},
      {"600 ok\r\n", "smtp: invalid reply code in \"600 ok\""},
      {"250-a\r\n251 b\r\n", "smtp: inconsistent code in multi-line reply \"251 b\""},
      {"\r\n", "smtp: malformed reply line \"\""},
      {"5\x01\xff ok\r\n", "smtp: malformed reply line \"5\\x01\\xff ok\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome out = Feed({c.input});
    EXPECT_TRUE(out.replies.empty());
    EXPECT_EQ(out.error, c.error);
  }
}

TEST(ReplyReaderTest, LineLimitCountsBytesSinceLastLineFeed) {
  const std::string kTooLong = "smtp: too long a line in input stream";
  // First line: no earlier LF, so 2000 bytes before the LF are allowed.
  EXPECT_EQ(Feed({"250 " + std::string(1996, 'a') + "\n"}).error, "");
  // Four bytes of code and space plus 1997 make 2001, one over the limit.
  EXPECT_EQ(Feed({"250 " + std::string(1997, 'a') + "\n"}).error, kTooLong);
  // Later lines carry the LF that ended the line before them.
  EXPECT_EQ(Feed({"250-x\n250 " + std::string(1995, 'a') + "\n"}).error, "");
  // The earlier LF, four bytes of prefix and 1996 letters make 2001 again.
  EXPECT_EQ(Feed({"250-x\n250 " + std::string(1996, 'a') + "\n"}).error, kTooLong);
  // A line that never ends fails as soon as it passes the limit, in any chunking.
  Outcome endless = Feed({"250 ", std::string(1000, 'a'), std::string(1000, 'a'), "a"});
  // The third chunk already brings the line to 4 + 1000 + 1000 = 2004 bytes, so the error comes
  // without any LF having arrived.
  EXPECT_EQ(endless.error, kTooLong);
}

TEST(ReplyReaderTest, BoundsAHugeMultiLineReply) {
  std::vector<std::string> chunks;
  // Each line is 1004 bytes before its CR LF, well within the line limit, and the hyphen keeps the
  // reply open. Only a bound on the whole reply can stop these 100 lines.
  const std::string line = "250-" + std::string(1000, 'x') + "\r\n";
  for (int i = 0; i < 100; ++i) chunks.push_back(line);
  const Outcome out = Feed(chunks);
  EXPECT_TRUE(out.replies.empty());
  EXPECT_EQ(out.error, "smtp: too long a reply in input stream");
}

TEST(ReplyReaderTest, ResetForgetsPartialInput) {
  ReplyReader reader;
  std::string_view input = "250-a\r\n250 par";
  ASSERT_EQ(reader.Consume(input), ReplyReader::Progress::kNeedMore);
  // Drops both the finished line "a" and the partial "250 par". Without it, the next bytes would
  // continue that line and give code 250 with text "a\npar220 fresh".
  reader.Reset();
  input = "220 fresh\r\n";
  ASSERT_EQ(reader.Consume(input), ReplyReader::Progress::kComplete);
  const Reply reply = reader.TakeReply();
  EXPECT_EQ(reply.code, 220);
  EXPECT_EQ(reply.text, "fresh");
}

TEST(ReplyErrorTextTest, FormatsCodeAndText) {
  struct Case {
    int code;
    std::string text;
    std::string want;
  };
  // The enhanced code that opens the first line is removed, and removed again from later lines
  // that repeat it; a different one, such as 5.7.2 after 5.7.1, stays. It must be followed by a
  // space: "5.1.1" is kept as text, while "5.1.1 " leaves nothing and so no colon either.
  const std::vector<Case> cases = {
      {550, "5.1.1 No such user", "SMTP error 550: No such user"},
      {550, "", "SMTP error 550"},
      {421, "Service not available", "SMTP error 421: Service not available"},
      {554, "5.7.1 first\n5.7.1 second\n5.7.2 other", "SMTP error 554: first\nsecond\n5.7.2 other"},
      {550, "line one\nline two", "SMTP error 550: line one\nline two"},
      {550, "5.1.1", "SMTP error 550: 5.1.1"},
      {550, "5.1 short", "SMTP error 550: 5.1 short"},
      {550, "5.1.x bad", "SMTP error 550: 5.1.x bad"},
      {550, "5.1.1 ", "SMTP error 550"},
      {550, "10.20.30 big", "SMTP error 550: big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReplyErrorText(Reply{c.code, c.text}), c.want);
  }
}

TEST(EnhancedCodeNumberTest, OnlyRfc3463FormOpeningTheTextCounts) {
  // The number is class * 1000000 + subject * 1000 + detail, so 4.7.26 gives 4000000 + 7000 + 26 =
  // 4007026. Subject and detail have at most three digits, which keeps the parts from overlapping.
  // Unlike ReplyErrorText, which strips "10.20.30", this refuses a two-digit class.
  const struct {
    std::string text;
    int want;
  } cases[] = {
      {"5.1.1 No such user", 5001001},
      {"2.0.0 queued", 2000000},
      {"4.7.26 try later", 4007026},
      {"5.123.456 wide", 5123456},
      {"2.1.5", 2001005},                    // the code alone
      {"5.7.1\nsecond line", 5007001},      // a multi-line reply: its first line
      {"OK: queued", -1},                    // aiosmtpd's, without a code
      {"", -1},
      {"5.1 short", -1},
      {"5.1.1000 long detail", -1},
      {"5.1000.1 long subject", -1},
      {"10.2.3 two-digit class", -1},
      {"3.1.1 no such class", -1},
      {"5.1.1x glued", -1},
      {"5..1 empty subject", -1},
      {"5.1. empty detail", -1},
      {"text 5.1.1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The reply code stays 550 even for "2.0.0 queued": the result comes from the text alone.
    EXPECT_EQ(EnhancedCodeNumber(Reply{550, c.text}), c.want);
  }
}

TEST(ExtensionsTest, ARepeatedKeywordKeepsItsLastParameters) {
  const Extensions ext = Extensions::FromEhloReply(Reply{250, "mx\nSIZE 1\nAUTH PLAIN\nSIZE 2"});
  // Parameters returns a pointer, so it must be known to be non-null before the next line
  // dereferences it.
  ASSERT_NE(ext.Parameters("SIZE"), nullptr);
  EXPECT_EQ(*ext.Parameters("SIZE"), "2");
  EXPECT_EQ(*ext.Parameters("AUTH"), "PLAIN");
  EXPECT_FALSE(Extensions::FromEhloReply(Reply{250, "mx alone"}).Has("MX"));
}

TEST(ExtensionsTest, KeywordsFromLinesAfterTheFirst) {
  // Lookup upper-cases the name asked for but not the stored keyword: "pipelining" finds
  // PIPELINING, while a server's "starttls" is missed.
  const Extensions ext = Extensions::FromEhloReply(
      Reply{250, "mx.example greets you\n8BITMIME\nSIZE 10240000\nAUTH PLAIN LOGIN\nstarttls\nPIPELINING"});
  EXPECT_TRUE(ext.Has("8BITMIME"));
  EXPECT_TRUE(ext.Has("pipelining"));  // looked up in upper case
  ASSERT_NE(ext.Parameters("SIZE"), nullptr);
  EXPECT_EQ(*ext.Parameters("SIZE"), "10240000");
  EXPECT_EQ(*ext.Parameters("AUTH"), "PLAIN LOGIN");
  // A keyword sent without parameters gives a pointer to an empty string, which keeps it distinct
  // from an absent one.
  EXPECT_EQ(*ext.Parameters("8BITMIME"), "");
  EXPECT_FALSE(ext.Has("STARTTLS"));  // kept as sent: lower case is not found
  EXPECT_FALSE(ext.Has("MX.EXAMPLE"));  // the greeting line is no extension

  EXPECT_FALSE(Extensions::FromEhloReply(Reply{250, "only a greeting"}).Has("ONLY"));
  EXPECT_FALSE(Extensions().Has("STARTTLS"));
}

}  // namespace
}  // namespace mailgauge::smtp
