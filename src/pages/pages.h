// The small fixed pages of the HTTP front end: landing page and icon, health
// answer, configuration page.
//
// Pages are pure: they build bytes; the HTTP layer writes them, with the
// content types named below. The landing page is rendered once at set-up and
// then only read, so it may be served from any thread.
#pragma once

#include "pages/content_types.h"
#include "pages/favicon.h"
#include "pages/landing_page.h"
#include "pages/status_pages.h"
