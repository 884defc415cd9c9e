// The route table: exact paths, subtrees, and "/" as the catch-all.
//
// A pattern that does not end in "/" matches that path only. A pattern that
// ends in "/" matches its whole subtree (the longest such pattern wins), and a
// request for the same path without the final "/" is redirected there; "/"
// itself therefore catches every path nothing else takes. A request whose
// path is not clean (repeated slashes, "." or ".." segments) is redirected to
// the clean path with its query kept, before any route is consulted. Methods
// and hosts play no part.
//
// Thread safety: Handle() is for set-up only; once serving starts the table is
// only read, from any number of threads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "util/status.h"

namespace mailgauge::http {

class Router {
 public:
  // Adds a route. Fails when the pattern is empty, does not begin with "/",
  // or is already registered; the table is unchanged then.
  Status Handle(std::string pattern, Handler handler);

  // What a request for `path` (percent-decoded) gets: the pattern of the
  // route that serves it, or the location of a redirect. Neither is set when
  // no route matches.
  struct Decision {
    std::optional<std::string> pattern;
    std::optional<std::string> redirect;
  };
  Decision Route(std::string_view path, std::string_view raw_query) const;

  // Runs the request through the table: the matching handler's answer, a 301
  // redirect, or the 404 answer.
  boost::asio::awaitable<Response> Dispatch(const Request& request, Context& context) const;

 private:
  std::optional<std::string> Match(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace mailgauge::http
