// The header values and fixed bodies the HTTP layer sends with the pages of
// this folder. Plain constants; safe from any thread.
#pragma once

#include <string_view>

namespace mailgauge::pages {

// "/" when the path is exactly "/".
inline constexpr std::string_view kLandingPageContentType = "text/html; charset=UTF-8";
// "/favicon.ico".
inline constexpr std::string_view kFaviconContentType = "image/x-icon";
// "/healthz".
inline constexpr std::string_view kHealthzContentType = "application/json";
// "/config".
inline constexpr std::string_view kConfigPageContentType = "text/html; charset=utf-8";

// The /probe answer with debug=true: the transcript and the metrics as text.
inline constexpr std::string_view kProbeDebugContentType = "text/plain; charset=utf-8";

// A request refused by a middleware step (the limiter): status 429 with this
// content type and the step's error text ("rate limited") as the body.
inline constexpr std::string_view kRefusedContentType = "text/html";

}  // namespace mailgauge::pages
