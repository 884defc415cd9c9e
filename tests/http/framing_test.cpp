// The listener's framing rules, without sockets: heads parsed from bytes,
// read errors as codes, answers written into strings.
#include "http/framing.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace mailgauge::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The head of `bytes`, as the listener's parser hands it over. (The parser
// refuses some framing itself, such as a second chunked field.)
bhttp::request_header<> ParseHead(const std::string& bytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  error_code ec;
  // The parser stops at the blank line by default, so a POST head with no body after it still
  // parses without error.
  parser.put(asio::buffer(bytes), ec);
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_FALSE(ec) << ec.message() << " for " << bytes;
  EXPECT_TRUE(parser.is_header_done()) << bytes;
  // Copies the header part out of the message, since the parser dies with this call.
  return parser.get().base();
}

// The status of the refusal, or 0 when the request is served.
unsigned Refusal(const std::string& head) {
  auto refusal = RefuseFraming(ParseHead(head));
  return refusal ? refusal->status : 0;
}

// Runs each head through the real parser and then RefuseFraming, so a row must be something the
// parser accepts: a head it rejects fails in ParseHead, whatever status the row expects.
TEST(Framing, RequestsWhoseLengthOrTargetIsAmbiguousAreRefused) {
  struct Case {
    const char* head;
    unsigned status;  // 0: served
  };
  // HTTP/1.1 needs exactly one Host; HTTP/1.0 may leave it out but not repeat it, even with equal
  // values. A lone "chunked" passes in either case of letters, though not on HTTP/1.0. The order
  // of codings matters: "chunked, gzip" gets 400 but "gzip, chunked" gets 501, and splitting the
  // latter over two fields changes nothing.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n", 0},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: \r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ,\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.head), c.status) << c.head;

  // The table compares statuses only; these two check the body text, one for each refusal status.
  auto refusal = RefuseFraming(ParseHead("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->body, "400 Bad Request");
  refusal = RefuseFraming(ParseHead("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: x\r\n\r\n"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->body, "501 Not Implemented");
}

// Covers both outcomes of a failed read: an error the client can be told about gets a complete
// plain-text answer, and one that means the stream is gone gets none.
TEST(Framing, ReadErrorsGetTheirAnswerOrNone) {
  struct Case {
    error_code ec;
    unsigned status;  // 0: no answer
    const char* body;
  };
  // The two limits have statuses of their own and the malformed heads share 400. The HTTP
  // library's own category also holds end_of_stream and partial_message, so the category alone
  // cannot decide whether to answer. The 413 body is worded differently from the 413 status line
  // in ResponseHeadBytes; each text is pinned separately.
  const Case cases[] = {
      {bhttp::error::header_limit, 431, "431 Request Header Fields Too Large"},
      {bhttp::error::body_limit, 413, "413 Request Entity Too Large"},
      {bhttp::error::bad_method, 400, "400 Bad Request"},
      {bhttp::error::bad_field, 400, "400 Bad Request"},
      {bhttp::error::bad_content_length, 400, "400 Bad Request"},
      // The stream ended between requests or inside one: nobody to answer.
      {bhttp::error::end_of_stream, 0, ""},
      {bhttp::error::partial_message, 0, ""},
      {asio::error::eof, 0, ""},
      {asio::error::connection_reset, 0, ""},
      {asio::error::operation_aborted, 0, ""},
      {asio::error::timed_out, 0, ""},
  };
  for (const auto& c : cases) {
    auto answer = AnswerForReadError(c.ec);
    // No answer counts as 0. ASSERT stops at the first mismatch, so past this line an answer is
    // present exactly when the row expects one.
    ASSERT_EQ(answer ? answer->status : 0, c.status) << c.ec.message();
    if (answer) {
      EXPECT_EQ(answer->body, c.body);
      EXPECT_EQ(answer->Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// Being logged is a separate question from being answered: timed_out gets no answer in the test
// above, yet it is not an ordinary end here.
TEST(Framing, OnlyTheOrdinaryEndsOfAConnectionGoUnlogged) {
  // The errors come from several enum types, so each is wrapped in error_code to give the braced
  // list one element type.
  for (error_code ec : {error_code(asio::error::operation_aborted), error_code(asio::error::eof),
                        error_code(asio::error::connection_reset), error_code(asio::error::broken_pipe),
                        error_code(asio::error::bad_descriptor), error_code(asio::error::not_connected),
                        error_code(bhttp::error::end_of_stream), error_code(bhttp::error::partial_message)}) {
    EXPECT_TRUE(OrdinaryEnd(ec)) << ec.message();
  }
  for (error_code ec : {error_code(asio::error::timed_out), error_code(asio::error::no_descriptors),
                        error_code(bhttp::error::bad_method)}) {
    EXPECT_FALSE(OrdinaryEnd(ec)) << ec.message();
  }
}

// Checks when KeepAlive holds a connection open, and when HeadOnly says that an answer goes out
// without a body.
TEST(Framing, AConnectionStaysOpenWhileTheClientMaySendMore) {
  struct Case {
    bool requested, stopping, half_closed, bytes_unread, kept;
  };
  // Unread bytes matter only once the client has half closed: they keep the connection in the last
  // row, but do not outweigh a client that did not ask to keep it or a server that is stopping.
  const Case cases[] = {
      {true, false, false, false, true},
      {false, false, false, true, false},
      {true, true, false, true, false},
      {true, false, true, false, false},  // its last byte came: this answer is the last
      {true, false, true, true, true},    // a request it pipelined first is still to be answered
  };
  for (const auto& c : cases) {
    // The four flags print as digits in argument order, so a failure in the fourth row shows 1010.
    EXPECT_EQ(KeepAlive(c.requested, c.stopping, c.half_closed, c.bytes_unread), c.kept)
        << c.requested << c.stopping << c.half_closed << c.bytes_unread;
  }
  // With the first argument false the status alone decides, and 205 is not among the bodiless
  // ones; with it true even a 200 is head only.
  for (unsigned status : {100u, 101u, 204u, 304u}) EXPECT_TRUE(HeadOnly(false, status)) << status;
  for (unsigned status : {200u, 205u, 301u, 404u, 500u}) EXPECT_FALSE(HeadOnly(false, status)) << status;
  EXPECT_TRUE(HeadOnly(true, 200));
}

// Compares whole heads byte for byte, which fixes the field order too: the handler's headers,
// Date, Connection, Content-Length. The date is passed in, so the expected text does not depend on
// the clock.
TEST(Framing, ResponseHeadBytes) {
  constexpr std::string_view kDate = "Thu, 01 Jan 1970 00:00:00 GMT";
  struct Case {
    unsigned version;
    unsigned status;
    bool keep_alive;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string head;
  };
  // Versions are written as 11 and 10. Connection appears only where the answer departs from its
  // version's default: "close" on 1.1, "keep-alive" on 1.0. Dropped handler fields are matched
  // without regard to case, and the length comes from the body, so a claimed 999 with body "abc"
  // goes out as 3.
  const Case cases[] = {
      {11, 200, true, {{"Content-Type", "text/plain"}}, "abc",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 3\r\n\r\n"},
      {11, 404, false, {}, "", "HTTP/1.1 404 Not Found\r\nDate: " + std::string(kDate) +
                                   "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {10, 200, true, {}, "x", "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) +
                                   "\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n"},
      {10, 200, false, {}, "x", "HTTP/1.0 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 1\r\n\r\n"},
      // What only the listener writes is dropped from the handler's headers.
      {11, 200, true, {{"content-length", "999"}, {"X", "1"}, {"DATE", "forged"}, {"Connection", "keep-alive"}},
       "abc", "HTTP/1.1 200 OK\r\nX: 1\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 3\r\n\r\n"},
      // No length where there is never a body.
      {11, 204, true, {}, "", "HTTP/1.1 204 No Content\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {11, 304, true, {}, "", "HTTP/1.1 304 Not Modified\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {11, 100, true, {}, "", "HTTP/1.1 100 Continue\r\nDate: " + std::string(kDate) + "\r\n\r\n"},
      {11, 413, false, {}, "", "HTTP/1.1 413 Payload Too Large\r\nDate: " + std::string(kDate) +
                                   "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  // Starts with junk and is shared by all rows, so WriteHead must replace what the string holds;
  // appending would fail on the first row.
  std::string head = "left over from the previous answer";
  for (const auto& c : cases) {
    Response response;
    response.status = c.status;
    response.headers = c.headers;
    response.body = c.body;
    WriteHead(c.version, response, c.keep_alive, kDate, head);
    EXPECT_EQ(head, c.head);
  }
}

TEST(Framing, DatesAreImfFixdates) {
  struct Case {
    std::time_t when;
    const char* text;
  };
  // Covers the epoch, an ordinary date, the leap day of a century year divisible by 400, and the
  // last second that fits a four-digit year.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  std::array<char, 40> out;
  // The view is cut to the returned length, so the test does not rely on a terminating zero, and
  // leftovers from an earlier row stay out of the comparison.
  for (const auto& c : cases) EXPECT_EQ(std::string_view(out.data(), FormatHttpDate(c.when, out)), c.text);

  // HttpDate takes no time to format, so only the shape can be checked: the fixed-width form is 29
  // characters long, GMT included.
  std::string_view now = HttpDate();
  EXPECT_EQ(now.size(), 29u) << now;
  EXPECT_TRUE(now.ends_with(" GMT")) << now;
}

}  // namespace
}  // namespace mailgauge::http
