#include "server/middleware.h"

#include "pages/content_types.h"

namespace mailgauge::server {

void Request::Fail(unsigned status) {
  response_writer.SetHeader("Content-Type", std::string(pages::kRefusedContentType));
  response_writer.status = status;
  response_writer.body = error.message();
}

bool RunChain(Request& request) {
  for (const HandlerFunc& step : request.handlers) {
    step(request);
    if (!request.error.ok()) return false;
  }
  return true;
}

HandlerFunc Ratelimit(std::shared_ptr<service::RateLimiter> limiter) {
  return [limiter = std::move(limiter)](Request& request) {
    if (Status taken = limiter->Get(); !taken.ok()) {
      request.error = taken;
      request.Fail(429);
    }
  };
}

}  // namespace mailgauge::server
