// The incremental IMAP response reader: assembles complete server responses
// from the bytes a socket delivers, however they are cut.
//
// A response is one line, or several lines joined by literals: a line that
// ends in "{n}", "{n+}" or "~{n}" is followed by CR LF and exactly n octets
// of any value, after which the response goes on with the next line. The
// reader counts those octets and never looks inside them, so a tagged "OK"
// within a literal is data, not a completion.
//
// The complete response is handed out as its bytes with the last line's
// CR LF removed; the line break after each literal's "{n}" is written as
// CR LF even when the server sent a bare LF, so ParseResponse (response.h)
// sees one form. Memory is bounded whatever the server sends: each line,
// each literal and the response as a whole have a limit (ReaderLimits), and
// passing one is an error before the bytes are stored.
//
// Thread safety: a ResponseReader is a plain value used by one session at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::imap {

struct ReaderLimits {
  // Bytes of one line without its line break: a line before, between or
  // after literals.
  std::size_t max_line_bytes = 64 * 1024;
  // The n of one literal. A session fetches header fields, not messages.
  std::size_t max_literal_bytes = 1024 * 1024;
  // One response's bytes, its lines and literals together: this bounds a
  // response made of many small literals.
  std::size_t max_response_bytes = 4 * 1024 * 1024;
};

class ResponseReader {
 public:
  enum class Progress { kNeedMore, kComplete, kFailed };

  explicit ResponseReader(ReaderLimits limits = {});

  // Consumes bytes from the front of `input` until one response is
  // complete, `input` is used up, or a limit is passed. On kComplete the
  // bytes after the response stay in `input`; on kFailed error() says why
  // (kind kProtocol) and the reader stays failed until Reset().
  Progress Consume(std::string_view& input);

  // The response just completed; the reader then starts on the next one.
  // Precondition: the last Consume returned kComplete.
  std::string TakeResponse();

  const Status& error() const { return error_; }
  const ReaderLimits& limits() const { return limits_; }

  // Forgets every byte seen so far, as after STARTTLS or on a fresh
  // connection. The limits stay.
  void Reset();

 private:
  Progress FinishLine();
  Progress LineTooLong();
  Progress ResponseTooLong();
  Progress Fail(std::string message);

  ReaderLimits limits_;
  std::string response_;            // the response so far
  std::size_t line_start_ = 0;      // where the current line starts in response_
  std::uint64_t literal_left_ = 0;  // octets of the current literal still to come
  Status error_;
};

// The n of a literal announced at the end of `line` ("{n}", "{n+}" or
// "~{n}" closing it), or -1 when the line announces none. A count too
// large for 63 bits gives INT64_MAX, which every limit refuses.
std::int64_t AnnouncedLiteral(std::string_view line);

}  // namespace mailgauge::imap
