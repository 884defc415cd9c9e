#include "probe/client.h"

#include <algorithm>
#include <utility>

#include "smtp/base64.h"
#include "smtp/commands.h"

namespace mailgauge::probe {
namespace asio = boost::asio;

SmtpClient::SmtpClient(Connection& connection, std::string local_name, Clock::time_point deadline)
    : connection_(connection), local_name_(std::move(local_name)), deadline_(deadline) {}

SmtpClient::Clock::time_point SmtpClient::Until(std::chrono::minutes limit) const {
  return std::min(deadline_, Clock::now() + limit);
}

asio::awaitable<Result<smtp::Reply>> SmtpClient::Command(const std::string& line, int low, int high,
                                                         std::chrono::minutes limit) {
  const Clock::time_point until = Until(limit);
  const std::string wire = line + "\r\n";
  if (Status written = co_await connection_.Write(wire, until); !written.ok()) co_return written;
  auto reply = co_await connection_.ReadReply(until);
  if (!reply.ok()) co_return reply;
  if (reply->code < low || reply->code > high) co_return Status::Error(smtp::ReplyErrorText(*reply));
  co_return reply;
}

asio::awaitable<Status> SmtpClient::Expect(const std::string& line, int low, int high) {
  auto reply = co_await Command(line, low, high, kReplyLimit);
  co_return reply.status();
}

asio::awaitable<Status> SmtpClient::Hello() {
  if (did_hello_) co_return hello_status_;
  if (Status valid = smtp::CheckLine(local_name_); !valid.ok()) {
    // Nothing was exchanged, so the session never started: no QUIT either.
    did_hello_ = true;
    hello_status_ = valid;
    co_return hello_status_;
  }
  did_hello_ = true;
  extensions_ = smtp::Extensions();
  if (!greeted_) {
    greeted_ = true;
    auto greeting = co_await connection_.ReadReply(Until(kReplyLimit));
    if (!greeting.ok()) {
      hello_status_ = greeting.status();
      co_return hello_status_;
    }
    if (greeting->code != 220) {
      hello_status_ = Status::Error(smtp::ReplyErrorText(*greeting));
      co_return hello_status_;
    }
  }
  auto reply = co_await Command(smtp::EhloCommand(local_name_), 0, 999, kReplyLimit);
  if (!reply.ok()) {
    hello_status_ = reply.status();
    co_return hello_status_;
  }
  if (reply->code == 250) {
    extensions_ = smtp::Extensions::FromEhloReply(*reply);
    hello_status_ = Status::Ok();
    co_return hello_status_;
  }
  if (reply->code != 500 && reply->code != 502) {
    hello_status_ = Status::Error(smtp::ReplyErrorText(*reply));
    co_return hello_status_;
  }
  hello_status_ = co_await Expect(smtp::HeloCommand(local_name_), 250, 250);
  co_return hello_status_;
}

asio::awaitable<Status> SmtpClient::StartTls(asio::ssl::context& context, const std::string& server_name,
                                             bool verify) {
  if (Status hello = co_await Hello(); !hello.ok()) co_return hello;
  if (Status reply = co_await Expect("STARTTLS", 220, 220); !reply.ok()) co_return reply;
  // Bytes the server sent after its 220 are plain text; none may reach TLS.
  connection_.DropBufferedInput();
  if (Status shaken = co_await connection_.Handshake(context, server_name, verify, Until(kReplyLimit));
      !shaken.ok()) {
    co_return shaken;
  }
  did_hello_ = false;
  extensions_ = smtp::Extensions();
  co_return Status::Ok();
}

asio::awaitable<Status> SmtpClient::AuthPlain(const std::string& username, const std::string& password) {
  if (Status hello = co_await Hello(); !hello.ok()) co_return hello;
  const Clock::time_point until = Until(kReplyLimit);
  const std::string command = smtp::AuthPlainCommand(username, password) + "\r\n";
  if (Status written = co_await connection_.Write(command, until); !written.ok()) co_return written;
  auto reply = co_await connection_.ReadReply(until);
  if (!reply.ok()) co_return reply.status();
  if (reply->code == 235) co_return Status::Ok();

  Status failure;
  if (reply->code == 334) {
    auto challenge = smtp::Base64Decode(reply->text);
    failure = challenge.ok() ? Status::Error("sasl: unexpected server challenge") : challenge.status();
  } else {
    failure = Status::Error(smtp::ReplyErrorText(*reply));
  }
  // Abandon the exchange; whatever the server answers changes nothing.
  co_await Command("*", 0, 999, kReplyLimit);
  co_return failure;
}

asio::awaitable<Status> SmtpClient::Mail(const std::string& from) {
  if (Status valid = smtp::CheckLine(from); !valid.ok()) co_return valid;
  if (Status hello = co_await Hello(); !hello.ok()) co_return hello;
  co_return co_await Expect(smtp::MailFromCommand(from, extensions_.Has("8BITMIME")), 250, 250);
}

asio::awaitable<Status> SmtpClient::Rcpt(const std::string& to) {
  if (Status valid = smtp::CheckLine(to); !valid.ok()) co_return valid;
  if (Status hello = co_await Hello(); !hello.ok()) co_return hello;
  co_return co_await Expect(smtp::RcptToCommand(to), 250, 259);
}

asio::awaitable<Status> SmtpClient::Data() {
  if (Status hello = co_await Hello(); !hello.ok()) co_return hello;
  co_return co_await Expect("DATA", 354, 354);
}

asio::awaitable<Status> SmtpClient::FinishData(const std::string& encoded) {
  const Clock::time_point until = Until(kFinalReplyLimit);
  if (Status written = co_await connection_.Write(encoded, until); !written.ok()) co_return written;
  auto reply = co_await connection_.ReadReply(until);
  if (!reply.ok()) co_return reply.status();
  if (reply->code != 250) co_return Status::Error(smtp::ReplyErrorText(*reply));
  co_return Status::Ok();
}

asio::awaitable<void> SmtpClient::Quit() {
  if (!connection_.usable()) co_return;
  if (Status hello = co_await Hello(); !hello.ok()) co_return;
  co_await Command("QUIT", 221, 221, kReplyLimit);
}

}  // namespace mailgauge::probe
