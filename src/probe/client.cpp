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

asio::awaitable<Status> SmtpClient::Exchange(int low, int high, std::chrono::minutes limit) {
  const Clock::time_point until = Until(limit);
  line_ += "\r\n";
  if (Status s = co_await connection_.Exchange(line_, until, reply_); !s.ok()) co_return s;
  if (reply_.code < low || reply_.code > high) co_return Status::Error(smtp::ReplyErrorText(reply_));
  co_return Status::Ok();
}

asio::awaitable<Status> SmtpClient::Hello() {
  if (did_hello_) co_return hello_status_;
  did_hello_ = true;
  if (Status valid = smtp::CheckLine(local_name_); !valid.ok()) {
    // Nothing was exchanged, so the session never started: no QUIT either.
    hello_status_ = std::move(valid);
    co_return hello_status_;
  }
  extensions_ = smtp::Extensions();
  if (!greeted_) {
    greeted_ = true;
    if (Status read = co_await connection_.ReadReply(Until(kReplyLimit), reply_); !read.ok()) {
      hello_status_ = std::move(read);
      co_return hello_status_;
    }
    if (reply_.code != 220) {
      hello_status_ = Status::Error(smtp::ReplyErrorText(reply_));
      co_return hello_status_;
    }
  }
  line_.assign("EHLO ").append(local_name_);
  if (Status s = co_await Exchange(0, 999, kReplyLimit); !s.ok()) {
    hello_status_ = std::move(s);
    co_return hello_status_;
  }
  if (reply_.code == 250) {
    extensions_ = smtp::Extensions::FromEhloReply(reply_);
    hello_status_ = Status::Ok();
    co_return hello_status_;
  }
  if (reply_.code != 500 && reply_.code != 502) {
    hello_status_ = Status::Error(smtp::ReplyErrorText(reply_));
    co_return hello_status_;
  }
  line_.assign("HELO ").append(local_name_);
  hello_status_ = co_await Exchange(250, 250, kReplyLimit);
  co_return hello_status_;
}

asio::awaitable<Status> SmtpClient::StartTls(asio::ssl::context& context, const std::string& server_name,
                                             bool verify) {
  if (!did_hello_) co_await Hello();
  if (!hello_status_.ok()) co_return hello_status_;
  line_.assign("STARTTLS");
  if (Status reply = co_await Exchange(220, 220, kReplyLimit); !reply.ok()) co_return reply;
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
  if (!did_hello_) co_await Hello();
  if (!hello_status_.ok()) co_return hello_status_;
  line_ = smtp::AuthPlainCommand(username, password);
  if (Status s = co_await Exchange(0, 999, kReplyLimit); !s.ok()) co_return s;
  if (reply_.code == 235) co_return Status::Ok();

  Status failure;
  if (reply_.code == 334) {
    auto challenge = smtp::Base64Decode(reply_.text);
    failure = challenge.ok() ? Status::Error("sasl: unexpected server challenge") : challenge.status();
  } else {
    failure = Status::Error(smtp::ReplyErrorText(reply_));
  }
  // Abandon the exchange; whatever the server answers changes nothing.
  line_.assign("*");
  co_await Exchange(0, 999, kReplyLimit);
  co_return failure;
}

asio::awaitable<Status> SmtpClient::Mail(const std::string& from) {
  if (Status valid = smtp::CheckLine(from); !valid.ok()) co_return valid;
  if (!did_hello_) co_await Hello();
  if (!hello_status_.ok()) co_return hello_status_;
  line_.assign("MAIL FROM:<").append(from).append(">");
  if (extensions_.Has("8BITMIME")) line_.append(" BODY=8BITMIME");
  co_return co_await Exchange(250, 250, kReplyLimit);
}

asio::awaitable<Status> SmtpClient::Rcpt(const std::string& to) {
  if (Status valid = smtp::CheckLine(to); !valid.ok()) co_return valid;
  if (!did_hello_) co_await Hello();
  if (!hello_status_.ok()) co_return hello_status_;
  line_.assign("RCPT TO:<").append(to).append(">");
  co_return co_await Exchange(250, 259, kReplyLimit);
}

asio::awaitable<Status> SmtpClient::Data() {
  if (!did_hello_) co_await Hello();
  if (!hello_status_.ok()) co_return hello_status_;
  line_.assign("DATA");
  co_return co_await Exchange(354, 354, kReplyLimit);
}

asio::awaitable<Status> SmtpClient::FinishData(const std::string& from, const std::string& to) {
  const Clock::time_point until = Until(kFinalReplyLimit);
  // The text goes out in one write together with its terminator.
  line_.clear();
  smtp::AppendEncodedTestMessage(line_, from, to);
  if (Status s = co_await connection_.Exchange(line_, until, reply_); !s.ok()) co_return s;
  if (reply_.code != 250) co_return Status::Error(smtp::ReplyErrorText(reply_));
  co_return Status::Ok();
}

asio::awaitable<void> SmtpClient::Quit() {
  if (!connection_.usable()) co_return;
  if (!did_hello_) co_await Hello();
  if (!hello_status_.ok()) co_return;
  line_.assign("QUIT");
  co_await Exchange(221, 221, kReplyLimit);
}

}  // namespace mailgauge::probe
