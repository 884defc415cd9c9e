#include "metrics/exposition.h"

#include <cstdint>
#include <memory>
#include <mutex>

#include "metrics/gzip_pool.h"
#include "metrics/metrics.h"
#include "metrics/negotiation.h"
#include "metrics/protobuf_format.h"
#include "metrics/text_format.h"

namespace mailgauge::metrics {
namespace {

ExpositionAnswer GatherError(const Status& error) {
  ExpositionAnswer answer;
  answer.status = 500;
  answer.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                    {"X-Content-Type-Options", "nosniff"}};
  answer.body = "An error has occurred while serving metrics:\n\n" + error.message() + "\n";
  return answer;
}

// About the size of the encoded families, so that the body grows once rather
// than doubling its way up through a dozen allocations.
std::size_t EstimateSize(const std::vector<MetricFamily>& families) {
  std::size_t size = 0;
  for (const MetricFamily& family : families) {
    size += family.name().size() * 2 + family.help().size() + 32;
    for (const Sample& sample : family.samples) {
      // A histogram's sample is a line per bucket, +Inf, sum and count.
      const std::size_t lines = family.type() == MetricType::kHistogram ? sample.buckets.size() + 3 : 1;
      std::size_t line = family.name().size() + 40;
      for (const LabelPair& label : sample.labels) line += label.name.size() + label.value.size() + 8;
      size += lines * line;
    }
  }
  return size;
}

void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out) {
  out.reserve(out.size() + EstimateSize(families));
  for (const MetricFamily& family : families) {
    switch (format) {
      case Format::kText:
        AppendTextFamily(family, out);
        break;
      case Format::kProtoDelimited:
        AppendDelimited(family, out);
        break;
      case Format::kProtoText:
        AppendProtoText(family, out);
        break;
      case Format::kProtoCompactText:
        AppendCompactText(family, out);
        break;
    }
  }
}

}  // namespace

std::string_view ExpositionAnswer::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

ExpositionAnswer Expose(const Registry& registry, std::string_view accept,
                        std::string_view accept_encoding) {
  Result<std::vector<MetricFamily>> families = registry.Gather();
  if (!families.ok()) return GatherError(families.status());

  const FormatChoice choice = NegotiateFormat(accept);
  ExpositionAnswer answer;
  answer.headers.emplace_back("Content-Type", choice.ContentType());

  std::string body;
  Encode(choice.format, *families, body);
  if (NegotiateEncoding(accept_encoding) == Coding::kGzip) {
    // Should zlib fail to give a stream, the plain body is still a correct
    // answer as long as no Content-Encoding claims otherwise.
    if (DeflatePool::Shared().Compress(body, answer.body).ok()) {
      answer.headers.emplace_back("Content-Encoding", "gzip");
      return answer;
    }
  }
  answer.body = std::move(body);
  return answer;
}

// One answer already encoded: for these request headers, from the registry
// at this generation.
struct CachedExposition::Entry {
  std::string accept, accept_encoding;
  std::uint64_t generation;
  ExpositionAnswer answer;
};

CachedExposition::CachedExposition(const Registry& registry) : registry_(registry) {}
CachedExposition::~CachedExposition() = default;

std::shared_ptr<const CachedExposition::Entry> CachedExposition::Find(std::string_view accept,
                                                                      std::string_view accept_encoding) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e->accept == accept && e->accept_encoding == accept_encoding) return e;
  }
  return nullptr;
}

void CachedExposition::Store(std::shared_ptr<const Entry> entry) const {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e->accept == entry->accept && e->accept_encoding == entry->accept_encoding) {
      e = std::move(entry);
      return;
    }
  }
  // Clients with ever-changing headers are simply not cached.
  if (entries_.size() < kMaxEntries) entries_.push_back(std::move(entry));
}

ExpositionAnswer CachedExposition::Serve(std::string_view accept, std::string_view accept_encoding) const {
  const std::optional<std::uint64_t> before = registry_.Generation();
  if (before) {
    if (auto hit = Find(accept, accept_encoding); hit && hit->generation == *before) return hit->answer;
  }
  ExpositionAnswer answer = Expose(registry_, accept, accept_encoding);
  // Keep the answer only when nothing was written while it was being made,
  // so that it matches the generation it is filed under.
  if (before && answer.status == 200 && registry_.Generation() == before) {
    Store(std::make_shared<const Entry>(Entry{std::string(accept), std::string(accept_encoding), *before, answer}));
  }
  return answer;
}

}  // namespace mailgauge::metrics
