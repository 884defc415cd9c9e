/*
 * Turns the server's byte stream into replies and renders replies as error text. Consume cuts its
 * input at line feeds and gives one line at a time to ParseLine, directly or through line_ when
 * the line arrived in pieces; ParseLine gathers the text in reply_ until a final line completes
 * it. The caller then empties reply_ with TakeReply before feeding more bytes. A failure stays in
 * error_, and Consume keeps returning kFailed until Reset. The free functions at the end use a
 * finished Reply and no reader state.
 */
#include "smtp/reply.h"

#include <cstring>
#include <utility>

#include "util/frozen_texts.h"
#include "util/quote.h"

namespace mailgauge::smtp {
namespace {

constexpr std::size_t kQuoteLimit = 80;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "d.d.d": three non-empty runs of digits separated by dots.
bool IsEnhancedCode(std::string_view text) {
  int parts = 0;
  std::size_t run = 0;
  for (char c : text) {
    if (IsDigit(c)) {
      ++run;
    } else if (c == '.' && run > 0 && parts < 2) {
      ++parts;
      run = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && run > 0;
}

// `from` must not be empty, or the loop would never end. The search resumes after the inserted
// text, so a replacement is not matched again.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

ReplyReader::Progress ReplyReader::Consume(std::string_view& input) {
  if (!error_.ok()) return Progress::kFailed;
  while (!input.empty()) {
    const void* lf = std::memchr(input.data(), '\n', input.size());
    const std::size_t content =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - input.data()) : input.size();
    // The terminating LF starts the next count, so it does not add to this one.
    if (since_lf_ + content > kMaxLineBytes) {
      return Fail(std::string(texts::kSmtpLineTooLong));
    }
    since_lf_ += content;
    if (!lf) {
      // The piece may end in a CR whose LF comes with the next read; ParseLine strips it once the
      // line is whole.
      line_.append(input.data(), content);
      input = {};
      return Progress::kNeedMore;
    }
    const std::string_view whole = input.substr(0, content);
    input.remove_prefix(content + 1);
    // The LF just consumed counts towards the next line, which may therefore hold 1999 bytes
    // before its own LF, while the first line of a connection may hold 2000.
    since_lf_ = 1;
    // A line that arrived in one piece is parsed where it lies.
    const Progress p = line_.empty() ? ParseLine(whole) : (line_.append(whole), FinishLine());
    if (p != Progress::kNeedMore) return p;
  }
  return Progress::kNeedMore;
}

ReplyReader::Progress ReplyReader::FinishLine() {
  // The line is parsed in place, so its buffer serves the next line too.
  const Progress progress = ParseLine(line_);
  line_.clear();
  return progress;
}

ReplyReader::Progress ReplyReader::ParseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) {
    return Fail("smtp: malformed reply line " + QuoteForError(line));
  }
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  if (code < 100 || code > 599) {
    return Fail("smtp: invalid reply code in " + QuoteForError(line));
  }
  // A bare "250" without a separator is a final line with empty text.
  bool last = true;
  if (line.size() > 3) {
    if (line[3] == '-') {
      last = false;
    } else if (line[3] != ' ') {
      return Fail("smtp: malformed reply line " + QuoteForError(line));
    }
  }
  const std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();

  if (continuing_) {
    if (code != reply_.code) {
      return Fail("smtp: inconsistent code in multi-line reply " + QuoteForError(line));
    }
    // The 1 is the joining line feed. A reply's first line needs no such test, since kMaxLineBytes
    // keeps it far below this limit.
    if (reply_.text.size() + 1 + text.size() > kMaxReplyTextBytes) {
      return Fail("smtp: too long a reply in input stream");
    }
    reply_.text += '\n';
    reply_.text.append(text);
  } else {
    reply_.code = code;
    reply_.text.assign(text);
    continuing_ = true;
  }
  if (!last) return Progress::kNeedMore;
  continuing_ = false;
  return Progress::kComplete;
}

ReplyReader::Progress ReplyReader::Fail(std::string message) {
  error_ = Status::Error(Status::Kind::kProtocol, std::move(message));
  // The line a caller quotes may view line_, so its message must be built before this releases the
  // buffer. continuing_ and since_lf_ keep their old values until Reset.
  line_ = std::string();
  reply_ = Reply();
  return Progress::kFailed;
}

Reply ReplyReader::TakeReply() {
  Reply out = std::move(reply_);
  reply_ = Reply();
  return out;
}

void ReplyReader::TakeReply(Reply& out) {
  out.code = reply_.code;
  // The swap leaves the caller's previous text in reply_, hence the clear below; the two buffers
  // trade places from reply to reply.
  out.text.swap(reply_.text);
  reply_.code = 0;
  reply_.text.clear();
}

void ReplyReader::Reset() { *this = ReplyReader(); }

std::string ReplyErrorText(const Reply& reply) {
  std::string message = reply.text;
  if (const std::size_t space = message.find(' '); space != std::string::npos) {
    const std::string code = message.substr(0, space);
    if (IsEnhancedCode(code)) {
      message.erase(0, space + 1);
      // For code 550, "5.1.1 No such user\n5.1.1 Try again" becomes "SMTP error 550: No such
      // user\nTry again". A later line with a different code keeps it.
      ReplaceAll(message, "\n" + code + " ", "\n");
    }
  }
  std::string out = "SMTP error " + std::to_string(reply.code);
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

std::string_view EnhancedCode(const Reply& reply) {
  // The same rule as ReplyErrorText: the code and a space open the text.
  const std::string_view text = reply.text;
  const std::size_t space = text.find(' ');
  // A text that is nothing but "5.1.1" gives an empty view here, though EnhancedCodeNumber returns
  // 5001001 for it.
  if (space == std::string_view::npos) return {};
  const std::string_view first = text.substr(0, space);
  return IsEnhancedCode(first) ? first : std::string_view();
}

int EnhancedCodeNumber(const Reply& reply) {
  const std::string_view text = reply.text;
  if (text.size() < 5 || (text[0] != '2' && text[0] != '4' && text[0] != '5') || text[1] != '.') return -1;
  int number = (text[0] - '0') * 1000000;
  std::size_t at = 2;
  // The subject, a dot, then the detail: one to three digits each.
  for (const int scale : {1000, 1}) {
    int part = 0;
    const std::size_t begin = at;
    while (at < text.size() && at - begin < 4 && IsDigit(text[at])) part = part * 10 + (text[at++] - '0');
    // The scan reads up to four digits so that a part that is too long shows up here: "5.1234.1"
    // gives -1. In "4.7.23 wait" the parts add 7000 and 23, which makes 4007023.
    if (at == begin || at - begin > 3) return -1;
    number += part * scale;
    if (scale == 1000) {
      if (at >= text.size() || text[at] != '.') return -1;
      ++at;
    }
  }
  if (at < text.size() && text[at] != ' ' && text[at] != '\n') return -1;
  return number;
}

std::string QuoteForError(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Tested before each byte, so an escape is never cut in half. The longest result is 87 bytes:
    // 79, a four-byte escape, the dots and the closing quote.
    if (out.size() >= kQuoteLimit) {
      out += "...";
      break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      util::AppendHexEscape(out, 'x', c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace mailgauge::smtp
