/*
 * Builds what an SMTP client sends: command lines written into the caller's buffer, and a fixed
 * test message in the form that follows DATA. The builders insert names and addresses as given and
 * do not call CheckLine, so checking for line breaks is left to their caller. Both ways of
 * encoding a message end in AppendEncodedData, which keeps the line rules in one place.
 */
#include "smtp/commands.h"

#include "smtp/base64.h"
#include "util/frozen_texts.h"

namespace mailgauge::smtp {

Status CheckLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return Status::Error(Status::Kind::kInvalidArgument, std::string(texts::kSmtpLineBreak));
  }
  return Status::Ok();
}

void EhloCommand(std::string_view name, std::string& line) { line.assign("EHLO ").append(name); }

void HeloCommand(std::string_view name, std::string& line) { line.assign("HELO ").append(name); }

void MailFromCommand(std::string_view from, bool body_8bitmime, std::string& line) {
  line.assign("MAIL FROM:<").append(from).append(">");
  if (body_8bitmime) line.append(" BODY=8BITMIME");
}

void RcptToCommand(std::string_view to, std::string& line) { line.assign("RCPT TO:<").append(to).append(">"); }

void AuthPlainCommand(std::string_view username, std::string_view password, std::string& line) {
  std::string response;
  // Added as a char, because appending the literal "\0" as a C string would add nothing.
  response += '\0';
  response.append(username);
  response += '\0';
  response.append(password);
  line.assign("AUTH PLAIN ").append(Base64Encode(response));
}

namespace {

// The leading CR LF ends the To line. TestMessage and AppendEncodedTestMessage share this text,
// which keeps their messages the same.
constexpr std::string_view kSubjectAndBody =
    "\r\nSubject: SMTP Probe\r\n\r\nThis is a test message from the mailgauge.";

}  // namespace

std::string TestMessage(std::string_view mail_from, std::string_view mail_to) {
  std::string out = "From: ";
  out.append(mail_from);
  out += "\r\nTo: ";
  out.append(mail_to);
  out.append(kSubjectAndBody);
  return out;
}

std::string EncodeData(std::string_view text) {
  std::string out;
  // An estimate that leaves room for some added characters and the closing bytes; the string still
  // grows if many lines need a change.
  out.reserve(text.size() + text.size() / 32 + 8);
  AppendEncodedData(out, {text});
  return out;
}

void AppendEncodedData(std::string& out, std::initializer_list<std::string_view> pieces) {
  enum class State { kLineStart, kAfterCr, kInLine };
  // The state outlives each piece, so a CR ending one piece and an LF opening the next form one
  // line break, and a "." opening a piece is doubled only at a true line start.
  State state = State::kLineStart;
  for (const std::string_view text : pieces) {
    // Whole runs up to each line feed go out at once.
    std::size_t i = 0;
    while (i < text.size()) {
      // "a\n.b" becomes "a", CR LF, "..b", CR LF, "." and CR LF.
      if (state == State::kLineStart && text[i] == '.') out += '.';
      const std::size_t lf = text.find('\n', i);
      const std::size_t stop = lf == std::string_view::npos ? text.size() : lf;
      // With the line feed right at i there is nothing to copy, and the earlier state must stand:
      // it tells whether a CR has already gone out.
      if (stop > i) {
        out.append(text.data() + i, stop - i);
        state = text[stop - 1] == '\r' ? State::kAfterCr : State::kInLine;
      }
      if (lf == std::string_view::npos) break;
      if (state != State::kAfterCr) out += '\r';
      out += '\n';
      state = State::kLineStart;
      i = lf + 1;
    }
  }
  switch (state) {
    case State::kInLine:
      out += "\r\n";
      break;
    case State::kAfterCr:
      // A text ending in a lone CR needs just the LF to complete its line break.
      out += '\n';
      break;
    case State::kLineStart:
      // The empty text too: the terminator alone.
      break;
  }
  out += ".\r\n";
}

void AppendEncodedTestMessage(std::string& out, std::string_view mail_from, std::string_view mail_to) {
  AppendEncodedData(out, {"From: ", mail_from, "\r\nTo: ", mail_to, kSubjectAndBody});
}

}  // namespace mailgauge::smtp
