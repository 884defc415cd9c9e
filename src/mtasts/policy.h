// The MTA-STS policy a domain publishes at
// https://mta-sts.<domain>/.well-known/mta-sts.txt: its parser and the
// check of an MX host against its "mx" patterns.
//
// The policy is "key: value" lines ending in CRLF or LF. "version" (STSv1),
// "mode" (enforce, testing, none) and "max_age" (whole seconds, at most
// kMaxPolicyMaxAge) are required once each; "mx" may repeat and is required
// at least once unless the mode is none; keys and values are case-sensitive;
// spaces and tabs after the colon and at the line's end are not part of the
// value; other keys are ignored when well formed.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace mailgauge::mtasts {

// The fetcher reads at most this much of a policy body; a longer body is
// refused rather than cut, and ParsePolicy refuses it too.
inline constexpr std::size_t kMaxPolicyBytes = 64 * 1024;
// One year: the longest a sender may cache a policy.
inline constexpr std::int64_t kMaxPolicyMaxAge = 31557600;

enum class Mode { kEnforce, kTesting, kNone };

// "enforce", "testing", "none".
std::string_view ModeName(Mode mode);

struct Policy {
  Mode mode = Mode::kNone;
  std::int64_t max_age = 0;
  std::vector<std::string> mx;  // the patterns as written
};

// Parses a policy body. Fails (kInvalidArgument) naming the line and what is
// wrong: a missing or repeated required key, an unknown version or mode, a
// max_age that is not 1 to 10 digits or is over the limit, an mx pattern
// that is not a host name with an optional leading "*.", a line without a
// colon or with a control byte, or a body over kMaxPolicyBytes.
Result<Policy> ParsePolicy(std::string_view text);

// Whether `host` (an MX host name) matches `pattern`: equal names, or for
// "*.example.com" a name with exactly one more label on the left
// ("mx.example.com", not "example.com" or "a.mx.example.com"). Letter case
// and a final dot on either side are ignored.
bool MxMatches(std::string_view pattern, std::string_view host);

// Whether any of the policy's mx patterns matches `host`.
bool PolicyCovers(const Policy& policy, std::string_view host);

// Whether a Content-Type header value names the policy's media type:
// "text/plain" in any letter case, with or without parameters
// ("text/plain; charset=utf-8") and spaces or tabs around it.
bool IsPolicyMediaType(std::string_view content_type);

}  // namespace mailgauge::mtasts
