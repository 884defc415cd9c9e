// The middleware chain that runs ahead of the route table for every request,
// and its one step, the request limiter.
//
// A step (HandlerFunc) looks at the request and either lets it pass or
// refuses it: it sets `error` and answers through Fail(), after which neither
// later steps nor the route table run.
//
// Thread safety: a MiddlewareRequest belongs to one request; the chain itself is fixed
// at set-up and only read afterwards. Ratelimit's step may run on any number
// of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "http/message.h"
#include "service/rate_limiter.h"
#include "util/status.h"

namespace mailgauge::server {

struct MiddlewareRequest;
using HandlerFunc = std::function<void(MiddlewareRequest&)>;

struct MiddlewareRequest {
  const http::Request& request;
  http::Response& response_writer;
  Status error;  // OK until a step refuses the request
  const std::vector<HandlerFunc>& handlers;

  // Answers with `status`, "Content-Type: text/html" and the text of `error`
  // as the whole body.
  void Fail(unsigned status);
};

// Runs `request.handlers` in order. True when every step let the request
// pass; false when one refused it (the response is then complete).
bool RunChain(MiddlewareRequest& request);

// The limiter step: takes a token, or refuses the request with 429 and the
// limiter's error ("rate limited") as the body.
HandlerFunc Ratelimit(std::shared_ptr<service::RateLimiter> limiter);

}  // namespace mailgauge::server
