/*
 * Checks how ResponseReader cuts a byte stream into IMAP responses. Consume shortens the view it
 * is given by the bytes it used; kComplete means a response is ready for TakeResponse, kNeedMore
 * that the input ran out first, kFailed that a limit was passed. The table tests run each stream
 * through that loop twice, as one chunk and byte by byte, so a result that depends on where a read
 * was cut shows up. The other tests call the reader directly to pin down leftover input, lasting
 * failure and Reset.
 */
#include "imap/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailgauge::imap {
namespace {

using namespace std::string_literals;

struct Outcome {
  std::vector<std::string> responses;
  std::string error;  // empty when no limit or rule was broken
  std::string left;   // unconsumed bytes of the last chunk
};

// Stops at the first failure, keeping the responses framed before it. In that case left is not
// updated for the failing chunk.
Outcome Feed(const std::vector<std::string>& chunks, ReaderLimits limits = {}) {
  ResponseReader reader(limits);
  Outcome out;
  for (const std::string& chunk : chunks) {
    std::string_view input = chunk;
    while (true) {
      const auto p = reader.Consume(input);
      if (p == ResponseReader::Progress::kFailed) {
        out.error = reader.error().message();
        EXPECT_EQ(reader.error().kind(), Status::Kind::kProtocol);
        return out;
      }
      // One chunk may hold several responses, so only kNeedMore or kFailed ends the inner loop. It
      // also calls Consume on an already empty view, which has to answer kNeedMore.
      if (p == ResponseReader::Progress::kNeedMore) break;
      out.responses.push_back(reader.TakeResponse());
    }
    out.left = std::string(input);
  }
  return out;
}

// The same stream one byte at a time.
Outcome FeedBytewise(const std::string& stream, ReaderLimits limits = {}) {
  std::vector<std::string> chunks;
  for (char c : stream) chunks.emplace_back(1, c);
  return Feed(chunks, limits);
}

TEST(ResponseReaderTest, FramesResponsesAndLiterals) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> responses;
  };
  // Literal sizes count raw bytes, line breaks included: "X: a\r\nb: c\r\n" is 4+2+4+2 = 12. In
  // the {4} case the literal is "{9}\n"; taking its end for a header would leave the reader
  // waiting for nine more bytes. The s suffix keeps the NUL, where a plain C string would stop.
  const std::vector<Case> cases = {
      {"greeting and tagged", "* OK ready\r\nA1 OK done\r\n", {"* OK ready", "A1 OK done"}},
      {"continuation", "+ idling\r\n", {"+ idling"}},
      {"bare LF", "* 3 EXISTS\n", {"* 3 EXISTS"}},
      {"empty line", "\r\n", {""}},
      {"literal mid-line",
       "* 1 FETCH (UID 7 BODY[HEADER.FIELDS (X)] {12}\r\nX: a\r\nb: c\r\n FLAGS ())\r\n",
       {"* 1 FETCH (UID 7 BODY[HEADER.FIELDS (X)] {12}\r\nX: a\r\nb: c\r\n FLAGS ())"}},
      // What looks like a tagged completion inside a literal is data.
      {"tagged OK inside a literal",
       "* 1 FETCH (BODY[] {12}\r\nA1 OK done\r\n)\r\nA1 OK real\r\n",
       {"* 1 FETCH (BODY[] {12}\r\nA1 OK done\r\n)", "A1 OK real"}},
      {"literal ending in a literal header",
       "* 1 FETCH (BODY[] {4}\r\n{9}\n)\r\n", {"* 1 FETCH (BODY[] {4}\r\n{9}\n)"}},
      {"two literals, LITERAL+ and literal8",
       "* 2 FETCH (BODY[1] {2+}\r\nab BINARY[2] ~{3}\r\n\0\r\n)\r\n"s,
       {"* 2 FETCH (BODY[1] {2+}\r\nab BINARY[2] ~{3}\r\n\0\r\n)"s}},
      {"empty literal", "* 1 FETCH (BODY[] {0}\r\n)\r\n", {"* 1 FETCH (BODY[] {0}\r\n)"}},
      {"bare LF after a literal header is written as CR LF",
       "* 1 FETCH (BODY[] {1}\nx)\n", {"* 1 FETCH (BODY[] {1}\r\nx)"}},
      {"brace text that is no literal header", "* OK {x} and {1 }\r\n", {"* OK {x} and {1 }"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Feed({c.stream});
    EXPECT_EQ(whole.error, "");
    EXPECT_EQ(whole.responses, c.responses);
    EXPECT_EQ(whole.left, "");
    const Outcome bytewise = FeedBytewise(c.stream);
    EXPECT_EQ(bytewise.error, "");
    EXPECT_EQ(bytewise.responses, c.responses);
  }
}

TEST(ResponseReaderTest, LeavesBytesAfterAResponseForTheNextOne) {
  ResponseReader reader;
  std::string_view input = "* OK hi\r\nA1 OK {3}\r\nabc\r\nA2";
  ASSERT_EQ(reader.Consume(input), ResponseReader::Progress::kComplete);
  EXPECT_EQ(reader.TakeResponse(), "* OK hi");
  EXPECT_EQ(input, "A1 OK {3}\r\nabc\r\nA2");
  ASSERT_EQ(reader.Consume(input), ResponseReader::Progress::kComplete);
  EXPECT_EQ(reader.TakeResponse(), "A1 OK {3}\r\nabc");
  // The unfinished "A2" is taken into the reader, so the caller need not keep it for the next
  // call.
  EXPECT_EQ(reader.Consume(input), ResponseReader::Progress::kNeedMore);
  EXPECT_TRUE(input.empty());
}

TEST(ResponseReaderTest, EnforcesItsLimits) {
  ReaderLimits limits;
  limits.max_line_bytes = 20;
  limits.max_literal_bytes = 10;
  limits.max_response_bytes = 60;
  struct Case {
    const char* name;
    std::string stream;
    std::string error;  // empty: accepted
  };
  // The line limit leaves out the line ending: 5 + 15 = 20 passes, 5 + 16 = 21 does not. The
  // response total includes line endings and a literal's announced size: the small literals reach
  // 18, 33, 48, then 54 with the last header, and the nine bytes it promises make 63, over 60
  // before any of them arrives.
  const std::vector<Case> cases = {
      {"line at the limit", "* OK " + std::string(15, 'a') + "\r\n", ""},
      {"line over the limit", "* OK " + std::string(16, 'a') + "\r\n",
       "imap: response line longer than 20 bytes"},
      {"line over the limit, bare LF", "* OK " + std::string(16, 'a') + "\n",
       "imap: response line longer than 20 bytes"},
      {"endless line", "* OK " + std::string(100, 'a'), "imap: response line longer than 20 bytes"},
      {"the line after a literal counts afresh", "* X {10}\r\n0123456789" + std::string(19, 'a') + ")\r\n", ""},
      {"literal at the limit", "* X {10}\r\n0123456789\r\n", ""},
      {"literal over the limit", "* X {11}\r\n", "imap: literal of 11 bytes is over the limit of 10 bytes"},
      // Whichever limit the bytes pass first names the error, however they were cut.
      {"the response limit before the line's",
       "* X {10}\r\n0123456789 {10}\r\n0123456789 {10}\r\n0123456789" + std::string(25, 'x') + "\r\n",
       "imap: response longer than 60 bytes"},
      {"many small literals", "* X {9}\r\n123456789 {9}\r\n123456789 {9}\r\n123456789 {9}\r\n",
       "imap: response longer than 60 bytes"},
      {"many lines in one response never pass the total either",
       "* X {0}\r\n" + std::string(17, 'a') + "{0}\r\n" + std::string(17, 'a') + "{0}\r\n" +
           std::string(17, 'a') + "{0}\r\n",
       "imap: response longer than 60 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Feed({c.stream}, limits);
    EXPECT_EQ(whole.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(whole.responses.size(), 1u);
    }
    EXPECT_EQ(FeedBytewise(c.stream, limits).error, c.error);
  }
  // Twenty nines do not fit in 64 bits, so the message gives no number. This call uses the default
  // limits.
  EXPECT_EQ(Feed({"* X {99999999999999999999}\r\n"}).error,
            "imap: literal of too many bytes is over the limit of 1048576 bytes");
}

TEST(ResponseReaderTest, StaysFailedUntilReset) {
  ReaderLimits limits;
  limits.max_literal_bytes = 4;
  ResponseReader reader(limits);
  std::string_view input = "* X {5}\r\nabcde\r\n";
  ASSERT_EQ(reader.Consume(input), ResponseReader::Progress::kFailed);
  std::string_view more = "A1 OK fine\r\n";
  // A failed reader leaves new input untouched, which is why the same view can be read in full
  // after Reset.
  EXPECT_EQ(reader.Consume(more), ResponseReader::Progress::kFailed);
  reader.Reset();
  EXPECT_EQ(reader.limits().max_literal_bytes, 4u);
  ASSERT_EQ(reader.Consume(more), ResponseReader::Progress::kComplete);
  EXPECT_EQ(reader.TakeResponse(), "A1 OK fine");
}

TEST(ResponseReaderTest, ResetDropsAPartialLiteral) {
  ResponseReader reader;
  std::string_view input = "* 1 FETCH (BODY[] {100}\r\npart";
  ASSERT_EQ(reader.Consume(input), ResponseReader::Progress::kNeedMore);
  // The literal still lacks 96 of its 100 bytes. Without Reset the 22 bytes of the next line would
  // be swallowed as literal data.
  reader.Reset();
  input = "A1 OK after STARTTLS\r\n";
  ASSERT_EQ(reader.Consume(input), ResponseReader::Progress::kComplete);
  EXPECT_EQ(reader.TakeResponse(), "A1 OK after STARTTLS");
}

}  // namespace
}  // namespace mailgauge::imap
