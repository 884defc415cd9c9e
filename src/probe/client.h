// The SMTP client of one probe: the greeting, EHLO with its HELO fallback,
// STARTTLS, AUTH PLAIN, MAIL, RCPT, DATA and QUIT over a Connection, each
// with the reply limit of its command.
//
// The greeting and EHLO run lazily before the first command that needs
// them and again after STARTTLS; a failure of that exchange is remembered
// and returned by every later command, and QUIT is then never sent (nor on
// a connection that is no longer usable).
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
#include "smtp/extensions.h"
#include "smtp/reply.h"
#include "util/status.h"

namespace mailgauge::probe {

inline constexpr std::chrono::minutes kReplyLimit{5};
inline constexpr std::chrono::minutes kFinalReplyLimit{12};

class SmtpClient {
 public:
  using Clock = std::chrono::steady_clock;

  // `connection` must outlive the client; `deadline` bounds every step.
  SmtpClient(Connection& connection, std::string local_name, Clock::time_point deadline);

  // Reads the greeting (220) and sends "EHLO <name>" (250); on a 500 or 502
  // reply "HELO <name>" instead, leaving no extensions. A name with CR or LF
  // fails before anything is read or sent. Runs once per session; later
  // calls return the first outcome.
  boost::asio::awaitable<Status> Hello();

  // True when the last EHLO reply listed `keyword`.
  bool HasExtension(const char* keyword) const { return extensions_.Has(keyword); }

  // "STARTTLS" (220), then the TLS handshake on the same connection. The
  // extensions are forgotten and the next command greets again.
  boost::asio::awaitable<Status> StartTls(boost::asio::ssl::context& context, const std::string& server_name,
                                          bool verify);

  // "AUTH PLAIN <initial response>" (235). Any other reply is abandoned with
  // "*" (whose reply is read and ignored); 334 reports
  // "sasl: unexpected server challenge".
  boost::asio::awaitable<Status> AuthPlain(const std::string& username, const std::string& password);

  boost::asio::awaitable<Status> Mail(const std::string& from);  // 250
  boost::asio::awaitable<Status> Rcpt(const std::string& to);    // 250..259
  boost::asio::awaitable<Status> Data();                         // 354

  // Sends the DATA encoding of the test message from `from` to `to` with
  // its terminator and expects 250 within the final-reply limit.
  boost::asio::awaitable<Status> FinishData(const std::string& from, const std::string& to);

  // "QUIT" and its reply, whose outcome is ignored, unless the greeting
  // exchange failed or the connection is unusable. Never fails.
  boost::asio::awaitable<void> Quit();

 private:
  // Sends line_ (to which CR LF is appended) and reads the reply into
  // reply_; an SMTP error unless its code is within [low, high].
  boost::asio::awaitable<Status> Exchange(int low, int high, std::chrono::minutes limit);
  Clock::time_point Until(std::chrono::minutes limit) const;

  Connection& connection_;
  std::string local_name_;
  Clock::time_point deadline_;
  bool greeted_ = false;  // the greeting comes once per connection, not after STARTTLS
  bool did_hello_ = false;
  Status hello_status_;
  smtp::Extensions extensions_;
  std::string line_;    // the command being sent
  smtp::Reply reply_;   // the last reply read
};

}  // namespace mailgauge::probe
