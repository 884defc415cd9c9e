// Gzip compression through a pool of reusable deflate streams, so a response
// does not pay for allocating a fresh compressor. A stream is taken for one
// body, reset onto it, and put back when that body is done.
//
// Thread safety: every method may be called from any thread at once; the pool
// hands each stream to one caller at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace mailgauge::metrics {

class DeflatePool {
 public:
  // Keeps at most `max_idle` streams between uses; extra ones are freed.
  explicit DeflatePool(std::size_t max_idle = 64);
  ~DeflatePool();
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  // The process-wide pool used by the exposition.
  static DeflatePool& Shared();

  // Appends `in` compressed as one gzip member at the default level to `out`.
  // On failure (zlib could not allocate a stream) returns an error and leaves
  // `out` as it was.
  Status Compress(std::string_view in, std::string& out);

  std::size_t Idle() const;
  // How many streams were ever created: stays low while streams are reused.
  std::size_t Created() const;

 private:
  struct Stream;
  struct StreamDeleter {
    void operator()(Stream* s) const;
  };
  using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

  StreamPtr Take();
  void Give(StreamPtr stream);

  const std::size_t max_idle_;
  mutable std::mutex mutex_;
  std::vector<StreamPtr> idle_;
  std::size_t created_ = 0;
};

}  // namespace mailgauge::metrics
