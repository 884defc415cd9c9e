// The exposition handler: one gathered registry becomes one HTTP answer, with
// the format chosen from Accept and the coding from Accept-Encoding.
//
// Pure with respect to HTTP: takes header values, returns status, headers and
// body; the HTTP layer writes them. Safe from any thread (gzip streams come
// from a process-wide pool).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/core.h"

namespace mailgauge::metrics {

struct ExpositionAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;

  // The value of the first header with this name (exact case), or "".
  std::string_view Header(std::string_view name) const;
};

// 200 with Content-Type (and Content-Encoding "gzip" when negotiated) and the
// encoded families; when gathering fails, 500 with a plain-text body naming
// the error and no Content-Encoding. Empty header values mean "not sent".
ExpositionAnswer Expose(const Registry& registry, std::string_view accept,
                        std::string_view accept_encoding);

// The metrics path: a fresh registry of the four exporter metrics, exposed.
ExpositionAnswer ServeExporterMetrics(std::string_view accept, std::string_view accept_encoding);

}  // namespace mailgauge::metrics
