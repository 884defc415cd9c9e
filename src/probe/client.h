// The SMTP client of one probe: the greeting, EHLO with its HELO fallback,
// STARTTLS, AUTH PLAIN or LOGIN, MAIL, RCPT, DATA, the message and QUIT over a
// Connection, each with the reply limit of its command.
//
// Every exchange, the greeting and the end of the message text included,
// goes through one path that reports the line sent and the reply received
// (with what it means to the command) to the probe's observers and turns a
// reply with an unexpected code into a kRejected error carrying that code. The caller (the probe session) decides
// the order of the commands and whether QUIT is sent.
//
// Commands are formatted into one buffer and replies read into one reply
// that the client keeps for the whole session, so a command costs no
// allocation once they have grown to fit.
//
// Thread safety: one coroutine at a time.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "probe/connection.h"
#include "probe/observers.h"
#include "smtp/extensions.h"
#include "smtp/reply.h"
#include "util/status.h"

namespace mailgauge::probe {

inline constexpr std::chrono::minutes kReplyLimit{5};
inline constexpr std::chrono::minutes kFinalReplyLimit{12};

class SmtpClient {
 public:
  using Clock = std::chrono::steady_clock;

  // `connection` and `observers` (the probe session's list, to which the
  // lines sent and the replies received are reported) must outlive the
  // client; `deadline` bounds every step.
  SmtpClient(Connection& connection, const ProbeObservers& observers, Clock::time_point deadline);

  // Reads the server's greeting; 220 expected.
  boost::asio::awaitable<Status> Greeting();

  // "EHLO <name>" (250); on a 500 or 502 reply "HELO <name>" instead,
  // leaving no extensions. The caller has checked the name for CR and LF.
  boost::asio::awaitable<Status> Hello(const std::string& name);

  // True when the last EHLO reply listed `keyword`.
  bool HasExtension(const char* keyword) const { return extensions_.Has(keyword); }

  // "STARTTLS" (220), then the TLS handshake on the same connection. The
  // extensions are forgotten: the caller greets again.
  boost::asio::awaitable<Status> StartTls(boost::asio::ssl::context& context, const std::string& server_name,
                                          bool verify);

  // "AUTH PLAIN <initial response>" (235). Any other reply is abandoned with
  // "*" (whose reply is read and ignored); 334 reports
  // "sasl: unexpected server challenge".
  boost::asio::awaitable<Status> AuthPlain(const std::string& username, const std::string& password);

  // "AUTH LOGIN" (334), the Base64 user name (334), the Base64 password
  // (235). A reply that ends the exchange (an error code) is its failure;
  // a 334 where 235 was due is abandoned with "*" like PLAIN's and reports
  // "sasl: unexpected server challenge". The two credential lines are
  // reported to observers as secret.
  boost::asio::awaitable<Status> AuthLogin(const std::string& username, const std::string& password);

  // The address checks come first: CR or LF fails before anything is sent.
  boost::asio::awaitable<Status> Mail(const std::string& from);  // 250
  boost::asio::awaitable<Status> Rcpt(const std::string& to);    // 250..259
  boost::asio::awaitable<Status> Data();                         // 354

  // Sends the DATA encoding of the test message from `from` to `to` (or of
  // `message` when not empty) with its terminator and expects 250 within the
  // final-reply limit.
  boost::asio::awaitable<Status> FinishData(const std::string& from, const std::string& to,
                                            std::string_view message = {});

  // "QUIT" and its reply, whose outcome is ignored.
  boost::asio::awaitable<void> Quit();

 private:
  enum class Send {
    kNothing,  // only read a reply (the greeting)
    kLine,     // line_ is a command line; CR LF is appended
    kText,     // line_ is the encoded message text with its terminator
  };
  // As `low` and `high`: any reply, which changes nothing.
  static constexpr int kAnyCode = -1;

  // Sends line_ as `send` says and reads the reply into reply_; a kRejected
  // error unless its code is within [low, high] (or they are kAnyCode).
  boost::asio::awaitable<Status> Exchange(Send send, int low, int high, std::chrono::minutes limit,
                                          bool secret = false);
  // "*" ends an AUTH exchange the server refused; whatever it answers is
  // ignored.
  boost::asio::awaitable<void> Abandon();
  Clock::time_point Until(std::chrono::minutes limit) const;

  Connection& connection_;
  const ProbeObservers& observers_;
  Clock::time_point deadline_;
  smtp::Extensions extensions_;
  std::string line_;   // the command being sent
  smtp::Reply reply_;  // the last reply read
};

}  // namespace mailgauge::probe
