/*
 * Unit tests for the pieces the load tools share: both ends of an SMTP dialogue, the HTTP response
 * reader, and the helpers for latency, addresses and process figures. They work on strings in
 * memory, without opening sockets. Many feed the same bytes in pieces of different sizes, because
 * a parser fed from a socket must not depend on where reads happen to split. The two SMTP ends are
 * also run against each other, with the TLS handshake reduced to telling both sides that it took
 * place.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_response.h"
#include "load_util.h"
#include "smtp_session.h"

namespace mailgauge::bench {
namespace {

// Feeds `bytes` in pieces of `piece` bytes (0: all at once).
template <class Fn>
void InPieces(const std::string& bytes, std::size_t piece, Fn feed) {
  // For empty input piece stays 0, but the loop body does not run then, so feed is not called and
  // the loop cannot hang.
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) feed(std::string_view(bytes).substr(at, piece));
}

// Holds the cases that are easy to get wrong: a dot-stuffed line that must not end the message,
// and a command after QUIT that must get no reply.
const std::string kConversation =
    "EHLO bench.local\r\n"
    "MAIL FROM:<a@example.com> BODY=8BITMIME\r\n"
    "RCPT TO:<b@example.com>\r\n"
    "DATA\r\n"
    "Subject: x\r\n"
    "\r\n"
    "..a stuffed line, not the end\r\n"
    ".\r\n"
    "QUIT\r\n"
    "NOOP after quit is ignored\r\n";

TEST(SinkSession, WholeConversationGivesTheSameRepliesHoweverItIsSplit) {
  std::string reference;
  // 0 has to come first: that pass, with the input in one piece, sets the reference for the
  // others.
  for (const std::size_t piece : {0, 1, 2, 3, 7, 64}) {
    SCOPED_TRACE(piece);
    SinkSession session;
    std::string out;
    bool open = true;
    // Feeding goes on after QUIT, so open holds the answer to the last piece. The session must
    // stay closed and add nothing to out.
    InPieces(kConversation, piece, [&](std::string_view bytes) { open = session.Feed(bytes, out); });
    EXPECT_FALSE(open);
    EXPECT_TRUE(session.quit());
    EXPECT_EQ(session.messages(), 1u);
    EXPECT_EQ(session.rejected(), 0u);
    if (piece == 0) reference = out;
    EXPECT_EQ(out, reference);
  }
  // Comparing the splits with each other would not notice an error they share, so the reference is
  // also checked against the literal replies.
  EXPECT_EQ(reference,
            "250-bench.sink greets you\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 10485760\r\n"
            "250 2.0.0 OK\r\n250 2.0.0 OK\r\n354 end data with <CR><LF>.<CR><LF>\r\n"
            "250 2.0.0 queued\r\n221 2.0.0 bye\r\n");
}

TEST(SinkSession, AnswersEachCommandKind) {
  struct Case {
    const char* line;
    const char* reply;
  };
  const std::vector<Case> cases = {
      {"helo x\r\n", "250 bench.sink\r\n"},
      {"RSET\r\n", "250 2.0.0 OK\r\n"},
      {"noop\n", "250 2.0.0 OK\r\n"},  // a bare LF ends a line too
      {"VRFY x\r\n", "500 5.5.2 command not recognised\r\n"},
      {"\r\n", "500 5.5.2 command not recognised\r\n"},
  };
  for (const auto& c : cases) {
    // A new session for each case, so no command depends on the state an earlier one left.
    SinkSession session;
    std::string out;
    EXPECT_TRUE(session.Feed(c.line, out)) << c.line;
    EXPECT_EQ(out, c.reply) << c.line;
  }
}

TEST(SinkSession, OverlongLineEndsTheSession) {
  SinkSession session;
  std::string out;
  const std::string chunk(4096, 'x');
  bool open = true;
  // Up to 20 * 4096 = 81920 bytes without a line end. The session must give up on the way, with a
  // single reply, and the bound ends the loop if it never does.
  for (int i = 0; i < 20 && open; ++i) open = session.Feed(chunk, out);
  EXPECT_FALSE(open);
  EXPECT_EQ(out, "500 line too long\r\n");
  EXPECT_FALSE(session.Feed("QUIT\r\n", out));
}

// Moves bytes between the client and the sink until neither has more to say;
// with STARTTLS, the handshake is where both sides are told TLS is up.
TEST(ClientDialogue, CompletesTheConversationAgainstTheSink) {
  for (const bool starttls : {false, true}) {
    for (const std::size_t piece : {0, 1, 5}) {
      SCOPED_TRACE(std::to_string(piece) + (starttls ? " starttls" : ""));
      SinkSession sink(starttls);
      ClientDialogue client("bench.local", "a@example.com", "b@example.com", starttls);
      // The server speaks first in SMTP, so the greeting starts the exchange.
      std::string to_client(SinkSession::Greeting());
      std::string to_sink;
      std::string seen_by_sink;
      int handshakes = 0;
      // Ends when neither side has bytes left for the other. The cap of 20 rounds turns a dialogue
      // that goes round in circles into a failed check instead of a hang.
      for (int round = 0; round < 20 && !(to_client.empty() && to_sink.empty()); ++round) {
        std::string replies;
        InPieces(to_client, piece, [&](std::string_view bytes) { client.Feed(bytes, to_sink); });
        to_client.clear();
        // The client has read the go-ahead for TLS. The sink is switched before the commands that
        // TlsStarted puts into to_sink are fed to it, so it takes them as sent inside TLS.
        if (client.state() == ClientDialogue::State::kStartTls) {
          ASSERT_TRUE(sink.TakeStartTls());
          sink.TlsStarted();
          client.TlsStarted(to_sink);
          ++handshakes;
        }
        seen_by_sink += to_sink;
        InPieces(to_sink, piece, [&](std::string_view bytes) { sink.Feed(bytes, replies); });
        to_sink.clear();
        to_client = replies;
      }
      EXPECT_EQ(client.state(), ClientDialogue::State::kDone) << client.error();
      EXPECT_EQ(handshakes, starttls ? 1 : 0);
      EXPECT_EQ(sink.messages(), 1u);
      EXPECT_TRUE(sink.quit());
      // Both directions count: STARTTLS must be sent when asked for and must not appear otherwise.
      EXPECT_EQ(seen_by_sink.find("STARTTLS") != std::string::npos, starttls);
      EXPECT_NE(seen_by_sink.find("MAIL FROM:<a@example.com> BODY=8BITMIME\r\n"), std::string::npos);
      // Checks the end of the message: the closing dot stands on its own line and QUIT follows it
      // directly.
      EXPECT_NE(seen_by_sink.find("\r\nThis is a test message from the mailgauge.\r\n.\r\nQUIT\r\n"),
                std::string::npos);
    }
  }
}

TEST(SinkSession, StartTlsDropsWhatFollowsInTheClearAndIsOfferedOnce) {
  SinkSession sink(true);
  std::string out;
  sink.Feed("EHLO x\r\n", out);
  EXPECT_NE(out.find("250-STARTTLS\r\n"), std::string::npos);
  out.clear();
  // Commands pipelined behind STARTTLS in the clear must not be answered
  // as if they had come inside TLS.
  EXPECT_TRUE(sink.Feed("STARTTLS\r\nMAIL FROM:<evil@x>\r\nRCPT", out));
  EXPECT_EQ(out, "220 2.0.0 ready to start TLS\r\n");
  EXPECT_TRUE(sink.TakeStartTls());
  // Taking the request clears it, so a caller cannot start the handshake twice.
  EXPECT_FALSE(sink.TakeStartTls());
  sink.TlsStarted();
  out.clear();
  // After the switch the EHLO reply must no longer list STARTTLS, and sending it anyway gets a
  // 500.
  sink.Feed("EHLO x\r\nSTARTTLS\r\n", out);
  EXPECT_EQ(out.find("STARTTLS\r\n"), std::string::npos);
  EXPECT_NE(out.find("500 5.5.2"), std::string::npos);  // not offered twice
  // A sink without TLS refuses the command.
  SinkSession plain;
  out.clear();
  plain.Feed("STARTTLS\r\n", out);
  EXPECT_EQ(out, "500 5.5.2 command not recognised\r\n");
  EXPECT_FALSE(plain.TakeStartTls());
}

// The second case shows how replies of several lines are read: "220 hi" is accepted, "250-x"
// announces more, and the code on the last line, 550, makes the dialogue fail.
TEST(ClientDialogue, FailsOnUnexpectedOrMalformedReplies) {
  struct Case {
    std::string server;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"554 no service\r\n", "expected 220, got 554"},
      {"220 hi\r\n250-x\r\n550 no\r\n", "expected 250, got 550"},
      {"hello\r\n", "malformed reply line"},
      {"22\r\n", "malformed reply line"},
      {"220x\r\n", "malformed reply line"},
  };
  for (const auto& c : cases) {
    ClientDialogue client("h", "a@x", "b@x");
    std::string out;
    EXPECT_EQ(client.Feed(c.server, out), ClientDialogue::State::kFailed) << c.server;
    EXPECT_NE(client.error().find(c.error_part), std::string::npos) << client.error();
  }
  ClientDialogue client("h", "a@x", "b@x");
  std::string out;
  // Digits without a line end, one more than the limit, so the client must fail on length without
  // waiting for the line to finish.
  EXPECT_EQ(client.Feed(std::string(SinkSession::kMaxLine + 1, '2'), out), ClientDialogue::State::kFailed);
}

// The server's EHLO reply does not list 8BITMIME, so MAIL FROM must go out without BODY=8BITMIME.
TEST(ClientDialogue, LeavesOutBodyParameterWithout8BitMime) {
  ClientDialogue client("h", "a@x", "b@x");
  std::string out;
  client.Feed("220 hi\r\n250-x\r\n250 SIZE 1\r\n", out);
  EXPECT_EQ(out, "EHLO h\r\nMAIL FROM:<a@x>\r\n");
}

// One response with the results expected from it, whatever the size of the pieces.
struct HttpCase {
  const char* name;
  std::string bytes;
  int status;
  std::string body;
  bool keep_alive;
  bool needs_end;  // body runs to the end of the connection
};

// The chunked case also covers a header name and value in unusual case, a chunk extension, the hex
// size A for ten bytes, and a trailer to skip.
TEST(HttpResponseReader, ReadsEveryFramingInAnySplit) {
  const std::vector<HttpCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true, false},
      {"chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n"
       "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "abc0123456789", true, false},
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", 200, "to the end", false, true},
      {"no length", "HTTP/1.0 400 Bad\r\n\r\nbad", 400, "bad", false, true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", true, false},
      {"empty length", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "", true, false},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {0, 1, 2, 9}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      HttpResponseReader reader;
      auto state = HttpResponseReader::State::kNeedMore;
      InPieces(c.bytes, piece, [&](std::string_view bytes) { state = reader.Feed(bytes); });
      // Nothing in these bytes says that the body is over, so the reader must still be waiting
      // until End reports the close.
      if (c.needs_end) {
        EXPECT_EQ(state, HttpResponseReader::State::kNeedMore);
        state = reader.End();
      }
      ASSERT_EQ(state, HttpResponseReader::State::kComplete) << reader.error();
      EXPECT_EQ(reader.status(), c.status);
      EXPECT_EQ(reader.body(), c.body);
      EXPECT_EQ(reader.keep_alive(), c.keep_alive);
    }
  }
}

TEST(HttpResponseReader, StopsAtTheEndOfOneResponse) {
  HttpResponseReader reader;
  const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n";
  EXPECT_EQ(reader.Feed(two), HttpResponseReader::State::kComplete);
  // The first response ends right after its two-byte body; what follows belongs to the next one
  // and must not be counted.
  EXPECT_EQ(reader.consumed(), two.find("okHTTP") + 2);
  EXPECT_EQ(reader.Header("content-length"), "2");
}

// The cases go through the reader's phases from status line to body. An empty input is no error by
// itself; End makes it one. The last case never sends a blank line, so the head passes its limit.
TEST(HttpResponseReader, RejectsBrokenResponses) {
  struct Case {
    std::string bytes;
    bool end;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"SMTP/1.1 200 OK\r\n\r\n", false, "status line"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", false, "status code"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, "transfer coding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", false, "CRLF after chunk"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", true, "mid-response"},
      {"", true, "before any response"},
      {"HTTP/1.1 200 OK\r\n" + std::string(HttpResponseReader::kMaxHead, 'h'), false, "too long"},
  };
  for (const auto& c : cases) {
    HttpResponseReader reader;
    auto state = reader.Feed(c.bytes);
    if (c.end) state = reader.End();
    // Cut to 60 characters, as the overlong head would otherwise flood the failure message.
    EXPECT_EQ(state, HttpResponseReader::State::kError) << c.bytes.substr(0, 60);
    EXPECT_NE(reader.error().find(c.error_part), std::string::npos) << reader.error();
  }
}

// The limit shortens what is stored, not what is read: all ten bytes must be consumed for the
// response to complete, while four are kept.
TEST(HttpResponseReader, KeepsAtMostTheBodyLimit) {
  HttpResponseReader reader(4);
  EXPECT_EQ(reader.Feed("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"),
            HttpResponseReader::State::kComplete);
  EXPECT_EQ(reader.body(), "0123");
}

// With ten values the 50th percentile is rank 5 and the 99th is rank 9.9 rounded up to 10. They
// are added in descending order, so an unsorted log would give wrong answers. An empty log gives
// 0.
TEST(LoadUtil, PercentilesByNearestRank) {
  LatencyLog log;
  for (int i = 10; i >= 1; --i) log.Add(i);
  EXPECT_EQ(log.Percentile(50), 5);
  EXPECT_EQ(log.Percentile(99), 10);
  EXPECT_EQ(log.Percentile(10), 1);
  log.Add(0.5);  // adding after a summary must re-sort
  EXPECT_EQ(log.Percentile(1), 0.5);
  EXPECT_EQ(LatencyLog().Percentile(50), 0);
}

TEST(LoadUtil, ParsesHostAndPort) {
  std::string host;
  std::uint16_t port = 0;
  EXPECT_TRUE(ParseHostPort("127.0.0.1:2525", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 2525);
  // Covers a missing port, an empty host, an empty port, and ports that are zero, above 65535, not
  // numeric or too long.
  for (const char* bad : {"127.0.0.1", ":25", "h:", "h:0", "h:65536", "h:2x", "h:123456"}) {
    EXPECT_FALSE(ParseHostPort(bad, host, port)) << bad;
  }

  sockaddr_in address{};
  EXPECT_EQ(ParseTarget("127.0.0.2:2525", address, host), "");
  EXPECT_EQ(host, "127.0.0.2");
  EXPECT_EQ(address.sin_family, AF_INET);
  EXPECT_EQ(ntohs(address.sin_port), 2525);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x7f000002u);
  EXPECT_EQ(ParseTarget("127.0.0.1", address, host), "--target wants 127.0.0.1:PORT");
  // Names are not resolved, not even localhost, and the message differs from the one for a missing
  // port.
  EXPECT_EQ(ParseTarget("localhost:25", address, host), "--target wants an IPv4 address");
}

// Uses the test process itself, which is sure to exist. The high-water mark cannot be below the
// current resident size, and a negative id names no process, so it must give no sample.
TEST(LoadUtil, ReadsThisProcess) {
  const auto sample = ReadProc(getpid());
  ASSERT_TRUE(sample.has_value());
  EXPECT_GT(sample->rss_kb, 0u);
  EXPECT_GE(sample->hwm_kb, sample->rss_kb);
  EXPECT_GE(sample->threads, 1u);
  EXPECT_FALSE(ReadProc(-5).has_value());
}

}  // namespace
}  // namespace mailgauge::bench
