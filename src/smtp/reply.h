// SMTP replies: the incremental reader that assembles them from the bytes a
// server sends, and the error text a caller reports for an unexpected one.
//
// A ReplyReader is fed whatever a socket read delivered and says when one
// complete reply (RFC 5321: "250-..." continuation lines, then "250 ...")
// has been read; bytes after that reply stay with the caller for the next
// one. Memory is bounded whatever the server sends: one line is at most
// kMaxLineBytes, one reply's text at most kMaxReplyTextBytes.
//
// Thread safety: a ReplyReader is a plain value used by one probe at a time;
// the free functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::smtp {

// Bytes allowed since the last line feed, that line feed included.
inline constexpr std::size_t kMaxLineBytes = 2000;
// Text of one reply (its lines joined by line feeds). Real replies are a few
// hundred bytes; this only stops a server that never ends a multi-line reply.
inline constexpr std::size_t kMaxReplyTextBytes = 64 * 1024;

struct Reply {
  int code = 0;      // 100..599
  std::string text;  // each line's text after "ddd-" / "ddd ", joined by LF
};

class ReplyReader {
 public:
  enum class Progress { kNeedMore, kComplete, kFailed };

  // Consumes bytes from the front of `input` until one reply is complete,
  // `input` is used up, or the bytes are not a valid reply. On kComplete the
  // bytes after the reply are left in `input`; on kFailed error() says why
  // and the reader stays failed until Reset().
  Progress Consume(std::string_view& input);

  // The reply just completed; the reader then starts on the next one.
  // Precondition: the last Consume returned kComplete.
  Reply TakeReply();
  // The same into `out`, whose string keeps its capacity for the next reply.
  void TakeReply(Reply& out);

  const Status& error() const { return error_; }

  // Forgets every byte seen so far, as on a fresh connection.
  void Reset();

 private:
  Progress FinishLine();
  Progress ParseLine(std::string_view line);
  Progress Fail(std::string message);

  std::string line_;           // current line so far, without its LF
  std::size_t since_lf_ = 0;   // bytes since the last LF, that LF included
  bool continuing_ = false;    // a "ddd-" line has been read for this reply
  Reply reply_;
  Status error_;
};

// The error text for a reply with an unexpected code: "SMTP error 550",
// then ": " and the text when there is one. An enhanced status code
// ("5.1.1 ") opening the text is dropped, and so is the same code opening
// any later line.
std::string ReplyErrorText(const Reply& reply);

// The enhanced status code (RFC 3463, "5.1.1") that opens the reply's text,
// or empty. Refers into `reply`.
std::string_view EnhancedCode(const Reply& reply);

// The enhanced status code opening the reply's text as one number: the
// class, then the subject padded to three digits, then the detail padded to
// three digits (5.1.1 -> 5001001, 2.0.0 -> 2000000); -1 when the text opens
// with none. It counts only in RFC 3463's own form: class 2, 4 or 5, subject
// and detail of one to three digits, then a space, a line end or nothing.
// The text decides, not whether the server advertised ENHANCEDSTATUSCODES:
// the greeting comes before any EHLO, and servers that do not advertise
// the extension still send codes in that form.
int EnhancedCodeNumber(const Reply& reply);

// `text` in double quotes with control and non-ASCII bytes escaped, cut to
// about 80 bytes: safe to embed in a one-line error message.
std::string QuoteForError(std::string_view text);

}  // namespace mailgauge::smtp
