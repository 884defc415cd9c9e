// The round trip's message: the lines sent after DATA.
//
// Its token (token.h) goes into an X-Mailgauge-Probe field, the Subject and
// the Message-ID, so that a filter that rewrites one still leaves another.
// Every value the program makes up (token, Subject, Message-ID domain) uses
// only [A-Za-z0-9.-]: nothing to quote, encode or fold on the way. It also
// carries a Date and "Auto-Submitted: auto-generated" (RFC 3834), so that
// vacation responders and list servers leave it alone.
//
// Thread safety: a pure function.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mailgauge::roundtrip {

inline constexpr std::string_view kProbeHeader = "X-Mailgauge-Probe";

// The message from `from` to `to` carrying `token`, dated `now`, with CR LF
// line ends. The addresses are the caller's checked settings.
std::string RoundTripMessage(std::string_view from, std::string_view to, std::string_view token,
                             std::chrono::system_clock::time_point now);

}  // namespace mailgauge::roundtrip
