// The MTA-STS policy fetch: GET https://mta-sts.<domain>/.well-known/mta-sts.txt
// with the rules a sending server applies. The certificate must verify for
// mta-sts.<domain> (SNI sent, host name checked) against the trust store of
// the given context, whatever that context says about verification; a
// redirect is refused, not followed; the answer must be 200 with media type
// text/plain; a body over mtasts::kMaxPolicyBytes is refused rather than
// cut. One deadline covers the lookup, the connection, the handshake and the
// whole answer.
//
// The policy host's addresses come from the caller's lookup (in the domain
// checks: the module's resolver through domain::LookupAddresses), so tests
// can point it at a server of their own; the connection goes to port 443 of
// each address in turn.
//
// Thread safety: runs on the awaiting coroutine's executor; the context may
// be shared with other fetches and connections.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "probe/target.h"
#include "util/status.h"

namespace mailgauge::domain {

using PolicyClock = std::chrono::steady_clock;

// The addresses of a host name, or why there are none.
using AddressLookup = std::function<boost::asio::awaitable<Result<std::vector<probe::ResolvedAddress>>>(
    std::string host, PolicyClock::time_point until)>;

enum class FetchFailure {
  kLookup,       // the name is not a domain name, or has no address
  kConnect,      // no address took the connection, or it broke
  kTls,          // the handshake failed, the certificate among other causes
  kRedirect,     // a 3xx answer: "redirect refused"
  kHttpStatus,   // any other answer than 200
  kMediaType,    // not text/plain
  kTooLarge,     // a body over mtasts::kMaxPolicyBytes
  kBadResponse,  // not a well-formed HTTP answer
  kTimeout,      // the deadline passed
  kCancelled,    // the awaiting coroutine was cancelled
};

struct PolicyFetchResult {
  std::optional<FetchFailure> failure;  // none: `text` is the policy
  // The policy body as received, or why the fetch failed ("redirect refused:
  // HTTP 301 to ...", "media type \"text/html\" is not text/plain", ...);
  // the caller names the URL in front of it.
  std::string text;

  bool ok() const { return !failure.has_value(); }
};

// "https://mta-sts.<domain>/.well-known/mta-sts.txt", the domain lower case
// and without its final dot.
std::string PolicyUrl(std::string_view domain);

// Fetches the policy of `domain`. `lookup` must stay valid until this
// completes.
boost::asio::awaitable<PolicyFetchResult> FetchPolicy(std::string domain, boost::asio::ssl::context& context,
                                                      const AddressLookup& lookup, PolicyClock::time_point until);

}  // namespace mailgauge::domain
