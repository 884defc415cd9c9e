// Request paths: splitting a request target, cleaning a path, and writing a
// path back as a URI reference for a redirect. Pure functions over strings;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::http {

struct Target {
  std::string path;       // percent-decoded
  std::string raw_query;  // as sent, without the "?"
};

// Splits an origin-form ("/a/b?x=1") or absolute-form
// ("http://host/a?x=1") request target at its first "?". The path of an
// absolute-form target is what follows its scheme and authority, so it may
// be empty ("http://host") or rootless ("mailto:x"): not clean, so a route
// table redirects it. The path is percent-decoded where its escapes are well
// formed (a stray "%" stays as it is); the query is left as sent, for the
// route to decode as it sees fit. Fails on a blank or control byte, on a
// malformed authority ("http://host#f") and on the other request-target
// forms ("*", "127.0.0.1:80").
Result<Target> ParseTarget(std::string_view target);

// The canonical form of a request path: it starts with "/", has no repeated
// slashes and no "." or ".." segments (".." above the root is dropped), and
// ends in "/" exactly when `path` does (the root being "/").
std::string CleanPath(std::string_view path);

// True exactly when CleanPath(path) == path, without building the clean form.
bool IsCleanPath(std::string_view path);

// `path` percent-encoded so it can stand in a Location header, followed by
// "?" and `raw_query` when that is not empty.
std::string PathAndQuery(std::string_view path, std::string_view raw_query);

}  // namespace mailgauge::http
