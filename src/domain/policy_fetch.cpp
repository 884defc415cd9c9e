/*
 * Runs one HTTPS exchange as a straight-line coroutine: look up the policy host, connect, complete
 * the TLS handshake, send the GET, check the response head, then read the body. The first step
 * that fails ends the fetch, and its error goes back as a result value with a failure kind and a
 * text. FromError() does that sorting for the handshake, the write and both reads, while the
 * lookup and connect steps sort their own. The domain is normalised and checked before any of
 * this, since the host name built from it drives the lookup, SNI, the certificate check and the
 * Host field.
 */
#include "domain/policy_fetch.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "mtasts/policy.h"
#include "probe/connection.h"
#include "util/quote.h"

namespace mailgauge::domain {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = PolicyClock;
using boost::system::error_code;

namespace {

constexpr char kPolicyPath[] = "/.well-known/mta-sts.txt";
constexpr std::uint16_t kHttpsPort = 443;
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::chrono::seconds kMinAttemptTime{2};

PolicyFetchResult Failed(FetchFailure failure, std::string text) { return {failure, std::move(text)}; }

std::string CanonicalDomain(std::string_view domain) {
  // Drops one dot only: "Example.COM." becomes "example.com", but "a.." becomes "a.", which
  // IsDomainName() then rejects.
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  std::string out(domain);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Letters, digits and hyphens in non-empty labels: nothing else may reach
// the Host header or the certificate check.
bool IsDomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  // Length of the current label: 63 characters pass and the 64th fails. A dot at length 0 means a
  // leading or doubled dot.
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  // Zero here means the name ended in a dot.
  return label > 0;
}

// A failed step's error as a fetch failure.
PolicyFetchResult FromError(const error_code& ec, bool cancelled, FetchFailure otherwise) {
  // Cancellation comes first, because a cancelled operation may surface under another error code.
  if (cancelled || ec == asio::error::operation_aborted) return Failed(FetchFailure::kCancelled, "operation canceled");
  if (ec == beast::error::timeout) return Failed(FetchFailure::kTimeout, "i/o timeout");
  // Must precede the category test below: body_limit belongs to the same category and would
  // otherwise be reported as a malformed answer.
  if (ec == http::error::body_limit) {
    return Failed(FetchFailure::kTooLarge, "policy larger than " + std::to_string(mtasts::kMaxPolicyBytes) + " bytes");
  }
  // Any code of this category serves to obtain it; the test covers the parser's other errors too,
  // such as a head over kHeaderLimit.
  if (ec.category() == error_code(http::error::end_of_stream).category()) {
    return Failed(FetchFailure::kBadResponse, "malformed HTTP answer: " + ec.message());
  }
  // The stream category includes a connection that ends without the TLS closing alert, so a body
  // delimited by the close and cut short fails here instead of passing as complete.
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category()) {
    return Failed(FetchFailure::kTls, probe::ErrorText(ec));
  }
  return Failed(otherwise, probe::ErrorText(ec));
}

bool IsCancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

std::string PolicyUrl(std::string_view domain) {
  return "https://mta-sts." + CanonicalDomain(domain) + kPolicyPath;
}

asio::awaitable<PolicyFetchResult> FetchPolicy(std::string domain, asio::ssl::context& context,
                                               const AddressLookup& lookup, Clock::time_point until) {
  domain = CanonicalDomain(domain);
  if (!IsDomainName(domain)) co_return Failed(FetchFailure::kLookup, "invalid domain name " + util::Quote(domain));
  const std::string host = "mta-sts." + domain;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;

  Result<std::vector<probe::ResolvedAddress>> addresses = co_await lookup(host, until);
  if (!addresses.ok()) {
    const Status::Kind kind = addresses.status().kind();
    co_return Failed(kind == Status::Kind::kTimeout     ? FetchFailure::kTimeout
                     : kind == Status::Kind::kCancelled ? FetchFailure::kCancelled
                                                        : FetchFailure::kLookup,
                     addresses.status().message());
  }

  beast::ssl_stream<beast::tcp_stream> stream(co_await asio::this_coro::executor, context);
  beast::tcp_stream& tcp = stream.next_layer();
  // Connect to each address in turn, each with an equal share of the time
  // left (at least kMinAttemptTime while that much is left).
  error_code connect_ec = asio::error::host_not_found;
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const Clock::time_point now = Clock::now();
    if (now >= until) co_return Failed(FetchFailure::kTimeout, "i/o timeout");
    // The share is recomputed per address, so time an early failure leaves unused passes on. With
    // 30 s left and three addresses the first gets 10 s; if it refuses at once, the second gets 15
    // s. With 3 s left the 1 s share is raised to 2 s, and the min below keeps it within the
    // deadline.
    const auto share = std::max<Clock::duration>((until - now) / static_cast<long>(addresses->size() - i),
                                                 kMinAttemptTime);
    tcp.expires_at(std::min(until, now + share));
    const asio::ip::tcp::endpoint endpoint((*addresses)[i].ToAddress(), kHttpsPort);
    auto [ec] = co_await tcp.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // Tested even after a successful connect, and before another co_await, which by default throws
    // once the coroutine is cancelled.
    if (IsCancelled(cancel)) co_return Failed(FetchFailure::kCancelled, "operation canceled");
    connect_ec = ec;
    if (!ec) break;
    // The next address may be of the other IP family, so it needs a newly opened socket.
    tcp.close();
  }
  // Also reached with an empty address list, where the initial host_not_found still stands.
  if (connect_ec) {
    // A timeout before the deadline means only that the last address used up its share, which
    // counts as a connect failure.
    if (connect_ec == beast::error::timeout && Clock::now() >= until) {
      co_return Failed(FetchFailure::kTimeout, "i/o timeout");
    }
    co_return Failed(FetchFailure::kConnect, "dial tcp: " + probe::ErrorText(connect_ec));
  }
  // Replaces the winning attempt's share, which would otherwise cut off the handshake and the
  // exchange.
  tcp.expires_at(until);

  // The policy's authority rests on this certificate alone: verify it
  // whatever the context says, and for this name only.
  SSL* ssl = stream.native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // Only subject alternative names count, without fallback to the common name. A wildcard must
  // fill a whole label: "*.example.com" matches, "mta-*.example.com" does not.
  X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl),
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    // OpenSSL's error queue is per thread, so entries left behind could be blamed on another
    // connection.
    ERR_clear_error();
    co_return Failed(FetchFailure::kTls, "tls: cannot verify the certificate against " + host);
  }
  {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // The handshake error itself is generic; the verify result holds the reason. It stays
      // X509_V_OK when the failure lay elsewhere, and FromError() then decides.
      const long verified = SSL_get_verify_result(ssl);
      if (!IsCancelled(cancel) && ec != beast::error::timeout && verified != X509_V_OK) {
        ERR_clear_error();
        co_return Failed(FetchFailure::kTls,
                         std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verified));
      }
      co_return FromError(ec, IsCancelled(cancel), FetchFailure::kTls);
    }
  }

  http::request<http::empty_body> request{http::verb::get, kPolicyPath, 11};
  request.set(http::field::host, host);
  request.set(http::field::user_agent, "mailgauge");
  request.set(http::field::connection, "close");
  {
    auto [ec, n] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return FromError(ec, IsCancelled(cancel), FetchFailure::kConnect);
  }

  // Shared by both reads: body bytes that arrive with the head wait here for the second one.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // Set before the head is read, so that a larger declared Content-Length already fails there.
  parser.body_limit(mtasts::kMaxPolicyBytes);
  // The head first: a redirect or another media type is refused before any
  // of its body is read.
  {
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return FromError(ec, IsCancelled(cancel), FetchFailure::kConnect);
  }
  const auto& head = parser.get();
  const unsigned status = head.result_int();
  if (status >= 300 && status < 400) {
    std::string text = "redirect refused: HTTP " + std::to_string(status);
    if (auto location = head.find(http::field::location); location != head.end()) {
      // The location is the server's own text, hence the escaping.
      text += " to " + util::EscapeForLog(std::string_view(location->value().data(), location->value().size()));
    }
    co_return Failed(FetchFailure::kRedirect, std::move(text));
  }
  if (status != 200) co_return Failed(FetchFailure::kHttpStatus, "HTTP status " + std::to_string(status));
  // A view into the parser's message, valid until release() below; a missing header gives an empty
  // view.
  const std::string_view type(head[http::field::content_type].data(), head[http::field::content_type].size());
  if (!mtasts::IsPolicyMediaType(type)) {
    co_return Failed(FetchFailure::kMediaType,
                     "media type " + util::Quote(type) + " is not text/plain");
  }
  {
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return FromError(ec, IsCancelled(cancel), FetchFailure::kConnect);
  }
  co_return PolicyFetchResult{std::nullopt, std::move(parser.release().body())};
}

}  // namespace mailgauge::domain
