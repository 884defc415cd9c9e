#include "http/router.h"

#include <fmt/format.h>

#include "http/path.h"

namespace mailgauge::http {

Status Router::Handle(std::string pattern, Handler handler) {
  if (pattern.empty()) return Status::Error("http: invalid pattern: empty path");
  if (pattern.front() != '/') return Status::Error(fmt::format("http: invalid pattern {}: must begin with \"/\"", pattern));
  if (routes_.contains(pattern)) return Status::Error(fmt::format("http: multiple registrations for {}", pattern));
  routes_.emplace(std::move(pattern), std::move(handler));
  return Status::Ok();
}

std::optional<std::string> Router::Match(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return exact->first;
  // The longest subtree pattern that is a prefix of the path.
  std::optional<std::string> best;
  for (const auto& [pattern, handler] : routes_) {
    if (pattern.back() == '/' && path.starts_with(pattern) && (!best || pattern.size() > best->size())) {
      best = pattern;
    }
  }
  return best;
}

Router::Decision Router::Route(std::string_view path, std::string_view raw_query) const {
  Decision decision;
  std::string clean = CleanPath(path);
  // "/tree" with only "/tree/" registered goes to the subtree's root.
  if (!routes_.contains(clean) && clean.back() != '/' && routes_.contains(clean + "/")) {
    decision.redirect = PathAndQuery(clean + "/", raw_query);
    return decision;
  }
  if (clean != path) {
    decision.redirect = PathAndQuery(clean, raw_query);
    return decision;
  }
  decision.pattern = Match(clean);
  return decision;
}

boost::asio::awaitable<Response> Router::Dispatch(const Request& request, Context& context) const {
  // Not a coroutine itself: the handler's own coroutine is the only frame a
  // routed request adds.
  // The usual case first: a clean path that names a route exactly needs
  // neither a redirect nor a subtree search.
  if (IsCleanPath(request.path)) {
    if (auto exact = routes_.find(request.path); exact != routes_.end()) return exact->second(request, context);
  }
  Decision decision = Route(request.path, request.raw_query);
  if (decision.redirect) return Ready(MovedPermanently(*decision.redirect, request.Method()));
  if (!decision.pattern) return Ready(NotFound());
  return routes_.find(*decision.pattern)->second(request, context);
}

}  // namespace mailgauge::http
