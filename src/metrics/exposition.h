// The exposition handler: one gathered registry becomes one HTTP answer, with
// the format chosen from Accept and the coding from Accept-Encoding.
//
// Pure with respect to HTTP: takes header values, returns status, headers and
// body; the HTTP layer writes them. Safe from any thread (gzip streams come
// from a process-wide pool).
#pragma once

#include <memory>
#include <mutex>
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

// Expose for a registry that lives as long as the process (the metrics
// path's), with the answers kept per pair of request headers and reused for
// as long as the registry's generation stays the same. Scrapers send the same
// headers every time and the values change rarely, so most answers are
// copies; every write to a registered metric shows in the next answer.
// Safe from any thread; the registry must outlive it and gain no collector
// once answers are served.
class CachedExposition {
 public:
  explicit CachedExposition(const Registry& registry);
  ~CachedExposition();
  CachedExposition(const CachedExposition&) = delete;
  CachedExposition& operator=(const CachedExposition&) = delete;

  ExpositionAnswer Serve(std::string_view accept, std::string_view accept_encoding) const;

 private:
  struct Entry;
  std::shared_ptr<const Entry> Find(std::string_view accept, std::string_view accept_encoding) const;
  void Store(std::shared_ptr<const Entry> entry) const;

  static constexpr std::size_t kMaxEntries = 32;
  const Registry& registry_;
  mutable std::mutex mutex_;
  mutable std::vector<std::shared_ptr<const Entry>> entries_;
};

}  // namespace mailgauge::metrics
