#include "metrics/gzip_pool.h"

#include <zlib.h>

#include <algorithm>

namespace mailgauge::metrics {

struct DeflatePool::Stream {
  z_stream z{};
};

void DeflatePool::StreamDeleter::operator()(Stream* s) const {
  deflateEnd(&s->z);
  delete s;
}

DeflatePool::DeflatePool(std::size_t max_idle) : max_idle_(max_idle) {}
DeflatePool::~DeflatePool() = default;

DeflatePool& DeflatePool::Shared() {
  static DeflatePool pool;
  return pool;
}

DeflatePool::StreamPtr DeflatePool::Take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      StreamPtr s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  auto raw = std::make_unique<Stream>();
  // Bodies are a few kilobytes: a 4 KiB window (12) and a small hash table
  // (memory level 4) compress them exactly as well, while each stream holds
  // about 24 KiB instead of 256 KiB and every reset clears 4 KiB of hash
  // heads instead of 64 KiB. Larger bodies still compress, a little less
  // tightly. + 16 wraps the output as gzip rather than raw zlib.
  constexpr int kWindowBits = 12, kMemLevel = 4;
  if (deflateInit2(&raw->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits + 16, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    ++created_;
  }
  return StreamPtr(raw.release());
}

void DeflatePool::Give(StreamPtr stream) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(std::move(stream));
}

Status DeflatePool::Compress(std::string_view in, std::string& out) {
  StreamPtr stream = Take();
  if (!stream) return Status::Error("gzip: cannot create a deflate stream");
  z_stream& z = stream->z;
  if (deflateReset(&z) != Z_OK) return Status::Error("gzip: cannot reset a deflate stream");

  const std::size_t original_size = out.size();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  std::size_t remaining_in = in.size();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // zlib counts in 32-bit units; feed very large bodies in slices small
    // enough that their output bound fits too.
    if (z.avail_in == 0 && remaining_in > 0) {
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(remaining_in, std::size_t{1} << 30));
      remaining_in -= z.avail_in;
    }
    const int flush = remaining_in == 0 ? Z_FINISH : Z_NO_FLUSH;
    const std::size_t chunk = std::max<std::size_t>(deflateBound(&z, z.avail_in), 256);
    const std::size_t used = out.size();
    out.resize(used + chunk);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(chunk);
    rc = deflate(&z, flush);
    out.resize(used + chunk - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      out.resize(original_size);
      return Status::Error("gzip: deflate failed");
    }
  }
  z.next_in = nullptr;
  z.next_out = nullptr;
  Give(std::move(stream));
  return Status::Ok();
}

std::size_t DeflatePool::Idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t DeflatePool::Created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

}  // namespace mailgauge::metrics
