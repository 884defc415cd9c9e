// What a web configuration file asks of the listener, ready to enforce: the
// TLS server context, the basic-authentication check and the extra response
// headers.
//
// Passwords are checked against bcrypt hashes with the system's crypt
// library, on a worker thread of their own so that a bcrypt round (tens of
// milliseconds by design) never holds up an I/O thread; the checks queue
// there one at a time (see login_queue.h), which also slows down anyone
// guessing. The queue gives every peer a bounded share, so one stranger's
// wrong logins cannot make the scraper wait, and a check whose client has
// left is dropped unrun. A credential that matched is remembered as an
// HMAC-SHA-256 under a key made at start-up (never the password itself), so
// a scraper that logs in on every request pays bcrypt only once. Failures
// are never remembered, and an unknown user costs a bcrypt round of the
// highest cost in the file, like the dearest known one, so that the time of
// an answer does not tell which users exist.
//
// Thread safety: Authorize, AddHeaders and Unauthorized may be called from
// any thread at once; tls_context() is shared by every connection, as
// OpenSSL allows once it is set up.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "config/web_config.h"
#include "http/message.h"
#include "util/status.h"

namespace mailgauge::http {

class WebSecurity {
 public:
  // Builds the TLS context (certificate, key, client CA, versions, cipher
  // suites) and the rest. Fails with a message that names the file or the
  // setting at fault. `realm` is named in the 401 answer's challenge.
  static Result<std::shared_ptr<WebSecurity>> New(const config::WebConfig& config, std::string realm);

  ~WebSecurity();
  WebSecurity(const WebSecurity&) = delete;
  WebSecurity& operator=(const WebSecurity&) = delete;

  struct Impl;

  // The TLS server context, or nullptr when the listener stays plain HTTP.
  boost::asio::ssl::context* tls_context() const;

  // Nothing when the request's "Authorization: Basic" credentials match a
  // configured user (or no login is required); otherwise the answer that
  // refuses it: Unauthorized(), or, when `peer` already has its share of
  // checks waiting, 429 with Retry-After (503 with Retry-After when the
  // queue as a whole is full). When the awaiting coroutine is cancelled
  // (its client left) the check is dropped and the answer is a 401 nobody
  // reads. Resumes on the caller's executor.
  boost::asio::awaitable<std::optional<Response>> Authorize(const Request& request,
                                                            boost::asio::ip::address peer);

  // 401 with "WWW-Authenticate: Basic realm=..." and the headers below.
  Response Unauthorized() const;

  // Adds the configured headers to `response`, replacing any of the same
  // name.
  void AddHeaders(Response& response) const;

 private:
  WebSecurity();
  std::unique_ptr<Impl> impl_;
};

}  // namespace mailgauge::http
