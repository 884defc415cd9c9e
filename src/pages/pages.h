// The small fixed pages of the HTTP front end and the request limiter:
// landing page and icon, health answer, configuration page, token bucket.
//
// Pages are pure: they build bytes; the HTTP layer writes them, with the
// content types named below. The landing page is rendered once at set-up and
// then only read, so it may be served from any thread. The RateLimiter is safe
// from any thread.
#pragma once

#include "pages/content_types.h"
#include "pages/favicon.h"
#include "pages/landing_page.h"
#include "pages/rate_limiter.h"
#include "pages/status_pages.h"
