#include "smtp/commands.h"

#include "smtp/base64.h"

namespace mailgauge::smtp {

Status CheckLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return Status::Error("smtp: a line must not contain CR or LF");
  }
  return Status::Ok();
}

std::string EhloCommand(std::string_view name) { return "EHLO " + std::string(name); }

std::string HeloCommand(std::string_view name) { return "HELO " + std::string(name); }

std::string MailFromCommand(std::string_view from, bool body_8bitmime) {
  std::string out = "MAIL FROM:<" + std::string(from) + ">";
  if (body_8bitmime) out += " BODY=8BITMIME";
  return out;
}

std::string RcptToCommand(std::string_view to) { return "RCPT TO:<" + std::string(to) + ">"; }

std::string AuthPlainCommand(std::string_view username, std::string_view password) {
  std::string response;
  response += '\0';
  response.append(username);
  response += '\0';
  response.append(password);
  return "AUTH PLAIN " + Base64Encode(response);
}

std::string TestMessage(std::string_view mail_from, std::string_view mail_to) {
  std::string out = "From: ";
  out.append(mail_from);
  out += "\r\nTo: ";
  out.append(mail_to);
  out += "\r\nSubject: SMTP Probe\r\n\r\nThis is a test message from the mailgauge.";
  return out;
}

std::string EncodeData(std::string_view text) {
  enum class State { kLineStart, kAfterCr, kInLine };
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  State state = State::kLineStart;
  for (const char c : text) {
    if (state == State::kLineStart && c == '.') out += '.';
    if (c == '\n') {
      if (state != State::kAfterCr) out += '\r';
      out += '\n';
      state = State::kLineStart;
    } else {
      out += c;
      state = c == '\r' ? State::kAfterCr : State::kInLine;
    }
  }
  switch (state) {
    case State::kInLine:
      out += "\r\n";
      break;
    case State::kAfterCr:
      out += '\n';
      break;
    case State::kLineStart:
      // The empty text too: the terminator alone.
      break;
  }
  out += ".\r\n";
  return out;
}

}  // namespace mailgauge::smtp
