/*
 * Both ends of an SMTP conversation as state machines that do no input or output themselves. Feed
 * takes received bytes in pieces of any size, SplitLines cuts them into lines, and the replies or
 * commands to send are appended to `out`. SinkSession answers commands and drops message text;
 * ClientDialogue sends its next command once the reply to the last one is complete. At STARTTLS
 * both stop reading, and the caller has to send `out`, do the handshake and call TlsStarted before
 * feeding decrypted bytes.
 */
#include "smtp_session.h"

#include <cctype>
#include <utility>

namespace mailgauge::bench {
namespace {

// Only `text` is upper-cased, so `prefix` must be given in capitals: "ehlo x" matches "EHLO".
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Calls `on_line` for every complete line in `partial_` + `in` (line break
// removed, a CR before the LF too) and keeps the unfinished rest. Returns
// false when the unfinished rest grows past `max_line`.
template <class OnLine>
bool SplitLines(std::string& partial, std::string_view in, std::size_t max_line, OnLine on_line) {
  // Fast path: nothing buffered, so lines can be taken straight from `in`.
  std::size_t start = 0;
  // A line begun in an earlier call is finished first. With "EH" kept and "LO x\r\nQUIT\r\n"
  // arriving, this block delivers "EHLO x" and the loop below goes on at "QUIT".
  if (!partial.empty()) {
    const auto lf = in.find('\n');
    if (lf == std::string_view::npos) {
      partial.append(in);
      return partial.size() <= max_line;
    }
    partial.append(in.substr(0, lf));
    std::string line = std::move(partial);
    // A moved-from string has unspecified content, so it is emptied explicitly before the loop may
    // store a new rest.
    partial.clear();
    // Checked after joining, so a CR that ended one read and an LF that opens the next are still
    // removed together.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // When the callback stops the run, the rest of `in` is dropped, not kept. The result is still
    // true, since false means only an overlong rest.
    if (!on_line(std::string_view(line))) return true;
    start = lf + 1;
  }
  while (start < in.size()) {
    const auto lf = in.find('\n', start);
    if (lf == std::string_view::npos) {
      partial.assign(in.substr(start));
      return partial.size() <= max_line;
    }
    // This view points into `in` and is valid only during the callback.
    std::string_view line = in.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = lf + 1;
    if (!on_line(line)) return true;
  }
  return true;
}

// A hyphen after the code marks a line with more to follow; the last line has a space. The two
// texts differ only in the STARTTLS line.
constexpr std::string_view kEhloReply =
    "250-bench.sink greets you\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 10485760\r\n";
constexpr std::string_view kEhloReplyStartTls =
    "250-bench.sink greets you\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-STARTTLS\r\n250 SIZE 10485760\r\n";

}  // namespace

std::string_view SinkSession::Greeting() { return "220 bench.sink ESMTP ready\r\n"; }

// A false result means the session is over, but `out` may still hold the last reply, such as the
// 221 to QUIT.
bool SinkSession::Feed(std::string_view in, std::string& out) {
  if (closed_) return false;
  if (start_tls_) return true;  // nothing more in the clear
  const bool fits = SplitLines(partial_, in, kMaxLine, [&](std::string_view line) {
    Line(line, out);
    // Stops at QUIT or STARTTLS, so commands sent in the same batch behind them are not answered.
    return !closed_ && !start_tls_;
  });
  if (start_tls_) {
    partial_.clear();
    return true;
  }
  if (!fits) {
    out.append("500 line too long\r\n");
    closed_ = true;
  }
  return !closed_;
}

void SinkSession::Line(std::string_view line, std::string& out) {
  // Tested before any command, so a "QUIT" inside a message is just text. Only a line of a single
  // dot ends the message.
  if (in_data_) {
    if (line == ".") {
      in_data_ = false;
      ++messages_;
      out.append("250 2.0.0 queued\r\n");
    }
    return;  // message lines are dropped
  }
  if (StartsWithNoCase(line, "EHLO")) {
    out.append(offer_starttls_ && !tls_ ? kEhloReplyStartTls : kEhloReply);
  } else if (offer_starttls_ && !tls_ && line.size() == 8 && StartsWithNoCase(line, "STARTTLS")) {
    // Reached only when the extension is offered and TLS is not yet on; otherwise STARTTLS falls
    // through to the 500 reply and counts as rejected. The 220 below still has to leave in the
    // clear, before the handshake.
    start_tls_ = true;
    out.append("220 2.0.0 ready to start TLS\r\n");
  } else if (StartsWithNoCase(line, "HELO")) {
    out.append("250 bench.sink\r\n");
  } else if (StartsWithNoCase(line, "MAIL FROM:") || StartsWithNoCase(line, "RCPT TO:") ||
             StartsWithNoCase(line, "RSET") || StartsWithNoCase(line, "NOOP")) {
    out.append("250 2.0.0 OK\r\n");
  } else if (StartsWithNoCase(line, "DATA")) {
    in_data_ = true;
    out.append("354 end data with <CR><LF>.<CR><LF>\r\n");
  } else if (StartsWithNoCase(line, "QUIT")) {
    quit_ = true;
    closed_ = true;
    out.append("221 2.0.0 bye\r\n");
  } else {
    // An unknown command is counted and answered, and the session stays open.
    ++rejected_;
    out.append("500 5.5.2 command not recognised\r\n");
  }
}

// Call once the handshake is done. Clearing `start_tls_` lets Feed read again, and setting `tls_`
// takes STARTTLS out of the next EHLO reply.
void SinkSession::TlsStarted() {
  tls_ = true;
  start_tls_ = false;
  partial_.clear();
}

ClientDialogue::ClientDialogue(std::string ehlo, std::string mail_from, std::string mail_to, bool starttls)
    : ehlo_(std::move(ehlo)), mail_from_(std::move(mail_from)), mail_to_(std::move(mail_to)), starttls_(starttls) {}

void ClientDialogue::TlsStarted(std::string& out) {
  if (state_ != State::kStartTls) return;
  tls_ = true;
  // What the server announced in the clear no longer counts; the EHLO inside TLS has to announce
  // it again.
  eight_bit_mime_ = false;
  partial_.clear();
  state_ = State::kRunning;
  // A server sends no second greeting after STARTTLS, so the dialogue resumes at EHLO.
  step_ = Step::kEhlo;
  out.append("EHLO ").append(ehlo_).append("\r\n");
}

// Returns the new state so that Feed can pass it straight on.
ClientDialogue::State ClientDialogue::Fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  return state_;
}

ClientDialogue::State ClientDialogue::Feed(std::string_view in, std::string& out) {
  // Once done, failed or waiting for TLS, input is ignored and the same state is returned.
  if (state_ != State::kRunning) return state_;
  const bool fits = SplitLines(partial_, in, SinkSession::kMaxLine, [&](std::string_view line) {
    const bool has_code = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                          std::isdigit(static_cast<unsigned char>(line[1])) &&
                          std::isdigit(static_cast<unsigned char>(line[2]));
    // "250", "250 OK" and "250-SIZE" pass; "2500" and "25" do not.
    if (!has_code || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      Fail("malformed reply line: " + std::string(line.substr(0, 80)));
      return false;
    }
    // Has to come before the continuation check, because a capability usually stands on a "250-"
    // line. The text after code and separator starts at position 4.
    if (step_ == Step::kEhlo && line.size() > 4 && StartsWithNoCase(line.substr(4), "8BITMIME")) {
      eight_bit_mime_ = true;
    }
    // The codes of continuation lines are not compared; the last line's code decides.
    if (line.size() > 3 && line[3] == '-') return true;  // more lines follow
    // The digits '3', '5', '4' become 300 + 50 + 4 = 354.
    Reply((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'), out);
    return state_ == State::kRunning;
  });
  if (state_ == State::kStartTls) {
    partial_.clear();  // whatever came after the 220 in the clear is not TLS
    return state_;
  }
  // SplitLines gives false only if no callback stopped it, so this can't replace an error set by
  // Fail above.
  if (!fits) return Fail("reply line too long");
  return state_;
}

void ClientDialogue::Reply(int code, std::string& out) {
  // Indexed by the numeric value of `step_`, so the order must match the Step enumerators: index 5
  // holds 354, the reply to DATA. A new step needs its code at the same position.
  static constexpr int kExpected[] = {220, 250, 220, 250, 250, 354, 250, 221};
  const int expected = kExpected[static_cast<int>(step_)];
  if (code != expected) {
    Fail("step " + std::to_string(static_cast<int>(step_)) + ": expected " +
         std::to_string(expected) + ", got " + std::to_string(code));
    return;
  }
  // `step_` names what the reply belongs to. Each case queues the next command and moves on, so
  // one command at most awaits its reply.
  switch (step_) {
    case Step::kGreeting:
      out.append("EHLO ").append(ehlo_).append("\r\n");
      step_ = Step::kEhlo;
      break;
    case Step::kEhlo:
      // Without the `tls_` test, the EHLO reply inside TLS would lead to a second STARTTLS.
      if (starttls_ && !tls_) {
        out.append("STARTTLS\r\n");
        step_ = Step::kStartTls;
        break;
      }
      out.append("MAIL FROM:<").append(mail_from_).append(">");
      if (eight_bit_mime_) out.append(" BODY=8BITMIME");
      out.append("\r\n");
      step_ = Step::kMail;
      break;
    case Step::kStartTls:
      // Nothing is queued, because the next bytes on the wire belong to the handshake. TlsStarted
      // sets the following step.
      state_ = State::kStartTls;
      break;
    case Step::kMail:
      out.append("RCPT TO:<").append(mail_to_).append(">\r\n");
      step_ = Step::kRcpt;
      break;
    case Step::kRcpt:
      out.append("DATA\r\n");
      step_ = Step::kData;
      break;
    case Step::kData:
      // The same three header lines and body line an exporter sends.
      out.append("From: ").append(mail_from_).append("\r\nTo: ").append(mail_to_);
      // The empty line ends the headers and the lone dot ends the message. No body line starts
      // with a dot, so none needs doubling.
      out.append("\r\nSubject: SMTP Probe\r\n\r\nThis is a test message from the mailgauge.\r\n.\r\n");
      step_ = Step::kMessage;
      break;
    case Step::kMessage:
      out.append("QUIT\r\n");
      step_ = Step::kQuit;
      break;
    case Step::kQuit:
      // Feed returns this state to its caller, who closes the connection.
      state_ = State::kDone;
      break;
  }
}

}  // namespace mailgauge::bench
