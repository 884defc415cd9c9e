/*
 * Runs the handlers in order until one sets `error`, which both stops the chain and supplies the
 * refusal's body.
 */
#include "server/middleware.h"

#include "pages/content_types.h"

namespace mailgauge::server {

void MiddlewareRequest::Fail(unsigned status) {
  response_writer.SetHeader("Content-Type", std::string(pages::kRefusedContentType));
  response_writer.status = status;
  response_writer.body = error.message();
}

bool RunChain(MiddlewareRequest& request) {
  for (const HandlerFunc& step : request.handlers) {
    step(request);
    if (!request.error.ok()) return false;
  }
  return true;
}

HandlerFunc Ratelimit(std::shared_ptr<service::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](MiddlewareRequest& request) {
    if (Status taken = limiter->Get(); !taken.ok()) {
      // Set before Fail, which copies the message into the body; RunChain then sees the error and
      // skips later steps.
      request.error = taken;
      request.Fail(429);
    }
  };
}

}  // namespace mailgauge::server
