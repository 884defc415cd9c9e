// The two read-only status pages: the JSON health answer and the HTML view of
// the loaded configuration. Pure functions of their arguments; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "config/route_settings.h"

namespace mailgauge::pages {

// The health answer body: {"status":"ok","message":"<name> is running
// normally."} and a line feed, as compact JSON whose strings write "<", ">"
// and "&" as \u003c, \u003e and \u0026.
std::string HealthzBody(std::string_view name);

// Encodes `text` as a JSON string literal, quotes included, in the same
// HTML-safe form. Bytes that are not valid UTF-8 become U+FFFD.
std::string JsonQuote(std::string_view text);

// The configuration page for `config`. Shows the listener values as stored
// and, per module, its main settings, every value HTML-escaped; a password is
// never shown, only the raw marker "<hidden>" after a user name.
// The round-trip routes follow the modules, each with its settings but never
// the IMAP password; without routes the page is as it always was.
std::string RenderConfigPage(const config::Config& config, const config::RouteSettings& routes = {});

}  // namespace mailgauge::pages
