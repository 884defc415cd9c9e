/*
 * Runs the client side of an SMTP session as a series of exchanges, each sending what is in the
 * shared line buffer and judging the reply against a range of codes. The command methods fill the
 * buffer, pass their range and time limit to the common exchange, and some look at the stored
 * reply afterwards to choose the next step. Buffer, reply and extension list are shared state, so
 * one command must finish before the next begins.
 */
#include "probe/client.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "smtp/base64.h"
#include "smtp/commands.h"
#include "util/frozen_texts.h"

namespace mailgauge::probe {
namespace asio = boost::asio;

SmtpClient::SmtpClient(Connection& connection, const ProbeObservers& observers, Clock::time_point deadline)
    : connection_(connection), observers_(observers), deadline_(deadline) {}

// With a 5 minute limit and 2 minutes left to the probe deadline, the step gets 2 minutes.
SmtpClient::Clock::time_point SmtpClient::Until(std::chrono::minutes limit) const {
  return std::min(deadline_, Clock::now() + limit);
}

asio::awaitable<Status> SmtpClient::Exchange(Send send, int low, int high, std::chrono::minutes limit, bool secret) {
  // Computed once, so the write and the reply share one limit.
  const Clock::time_point until = Until(limit);
  if (send != Send::kNothing) {
    if (send == Send::kLine) line_ += "\r\n";
    // Without the last CR LF: the command's own, or the terminator's.
    const std::string_view shown(line_.data(), line_.size() - 2);
    // Reported before the write, so observers also see a line whose write then fails. The view
    // points into line_ and is good only until the next command changes it.
    observers_.Emit(LineSent{shown, secret});
    if (Status wrote = co_await connection_.Write(line_, until); !wrote.ok()) co_return wrote;
  }
  if (Status read = co_await connection_.ReadReply(until, reply_); !read.ok()) co_return read;
  using Verdict = ReplyReceived::Verdict;
  // For 250..259, a 251 is expected, while a 451 is unexpected and becomes a kRejected error with
  // code 451.
  const Verdict verdict = low == kAnyCode                           ? Verdict::kIgnored
                          : reply_.code >= low && reply_.code <= high ? Verdict::kExpected
                                                                      : Verdict::kUnexpected;
  observers_.Emit(ReplyReceived{reply_, verdict});
  if (verdict == Verdict::kUnexpected) {
    co_return Status::Error(Status::Kind::kRejected, smtp::ReplyErrorText(reply_), reply_.code);
  }
  co_return Status::Ok();
}

asio::awaitable<Status> SmtpClient::Greeting() { return Exchange(Send::kNothing, 220, 220, kReplyLimit); }

asio::awaitable<Status> SmtpClient::Hello(const std::string& name) {
  // Cleared first, so neither a failed EHLO nor the HELO fallback leaves the extensions of an
  // earlier greeting behind.
  extensions_ = smtp::Extensions();
  smtp::EhloCommand(name, line_);
  Status status = co_await Exchange(Send::kLine, 250, 250, kReplyLimit);
  if (status.ok()) {
    extensions_ = smtp::Extensions::FromEhloReply(reply_);
    co_return status;
  }
  // Only 500 and 502 lead to HELO. A 550, or a failed read or write, is returned as it is.
  if (status.kind() != Status::Kind::kRejected || (status.code() != 500 && status.code() != 502)) co_return status;
  smtp::HeloCommand(name, line_);
  co_return co_await Exchange(Send::kLine, 250, 250, kReplyLimit);
}

asio::awaitable<Status> SmtpClient::StartTls(asio::ssl::context& context, const std::string& server_name,
                                             bool verify) {
  line_.assign("STARTTLS");
  if (Status reply = co_await Exchange(Send::kLine, 220, 220, kReplyLimit); !reply.ok()) co_return reply;
  // Bytes the server sent after its 220 are plain text; none may reach TLS.
  connection_.DropBufferedInput();
  // What was listed before TLS came over plain text and must not steer later commands. A refused
  // STARTTLS returns earlier and keeps the list.
  extensions_ = smtp::Extensions();
  co_return co_await connection_.Handshake(context, server_name, verify, Until(kReplyLimit));
}

asio::awaitable<Status> SmtpClient::AuthPlain(const std::string& username, const std::string& password) {
  smtp::AuthPlainCommand(username, password, line_);
  Status failure = co_await Exchange(Send::kLine, 235, 235, kReplyLimit, /*secret=*/true);
  if (failure.ok() || failure.kind() != Status::Kind::kRejected) co_return failure;
  // The failure is settled before Abandon, whose own reply overwrites reply_. A 535 keeps its
  // rejection; a 334 becomes the challenge error, or the decoding error if its text is not Base64.
  if (reply_.code == 334) {
    auto challenge = smtp::Base64Decode(reply_.text);
    failure = challenge.ok() ? Status::Error(Status::Kind::kProtocol, std::string(texts::kSaslChallenge))
                             : challenge.status();
  }
  co_await Abandon();
  co_return failure;
}

asio::awaitable<Status> SmtpClient::AuthLogin(const std::string& username, const std::string& password) {
  line_.assign("AUTH LOGIN");
  Status status = co_await Exchange(Send::kLine, 334, 334, kReplyLimit);
  if (status.ok()) {
    line_ = smtp::Base64Encode(username);
    status = co_await Exchange(Send::kLine, 334, 334, kReplyLimit, /*secret=*/true);
  }
  // Each step runs only if the one before succeeded, so after a refused user name the password is
  // never sent.
  if (status.ok()) {
    line_ = smtp::Base64Encode(password);
    status = co_await Exchange(Send::kLine, 235, 235, kReplyLimit, /*secret=*/true);
  }
  // Only a server that still waits (334 after the password) is asked to
  // give up; any other code has ended the exchange already.
  if (status.ok() || status.kind() != Status::Kind::kRejected || reply_.code != 334) co_return status;
  co_await Abandon();
  co_return Status::Error(Status::Kind::kProtocol, std::string(texts::kSaslChallenge));
}

asio::awaitable<void> SmtpClient::Abandon() {
  line_.assign("*");
  // The status is dropped, so even a failed write or read here leaves the caller's own error to be
  // reported.
  co_await Exchange(Send::kLine, kAnyCode, kAnyCode, kReplyLimit);
}

asio::awaitable<Status> SmtpClient::Mail(const std::string& from) {
  if (Status valid = smtp::CheckLine(from); !valid.ok()) co_return valid;
  // The extension list decides the form of the command, so Hello must come before Mail.
  smtp::MailFromCommand(from, extensions_.Has("8BITMIME"), line_);
  co_return co_await Exchange(Send::kLine, 250, 250, kReplyLimit);
}

asio::awaitable<Status> SmtpClient::Rcpt(const std::string& to) {
  if (Status valid = smtp::CheckLine(to); !valid.ok()) co_return valid;
  smtp::RcptToCommand(to, line_);
  co_return co_await Exchange(Send::kLine, 250, 259, kReplyLimit);
}

asio::awaitable<Status> SmtpClient::Data() {
  line_.assign("DATA");
  // Not a coroutine itself: line_ is set at the call, but nothing is sent until the result is
  // awaited. Await it before calling another command.
  return Exchange(Send::kLine, 354, 354, kReplyLimit);
}

asio::awaitable<Status> SmtpClient::FinishData(const std::string& from, const std::string& to,
                                               std::string_view message) {
  // The text goes out in one write together with its terminator.
  line_.clear();
  // A given message is sent in place of the test message, and `from` and `to` are then unused.
  // Either way the text is encoded during the call, before the result is awaited.
  if (message.empty()) {
    smtp::AppendEncodedTestMessage(line_, from, to);
  } else {
    smtp::AppendEncodedData(line_, {message});
  }
  // kText adds no CR LF, since the encoded text already ends with its terminator. This reply gets
  // 12 minutes instead of 5.
  return Exchange(Send::kText, 250, 250, kFinalReplyLimit);
}

asio::awaitable<void> SmtpClient::Quit() {
  line_.assign("QUIT");
  co_await Exchange(Send::kLine, 221, 221, kReplyLimit);
}

}  // namespace mailgauge::probe
