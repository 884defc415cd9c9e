#include "metrics/exposition.h"

#include <bit>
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
      size += family.name().size() + 40;
      for (const LabelPair& label : sample.labels) size += label.name.size() + label.value.size() + 8;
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

// The values the metrics path's answer is made from. The answer is a pure
// function of these and the request headers, so an answer encoded for equal
// values is byte for byte the answer a fresh encoding would give.
struct ExporterValues {
  double unknown_total = 0;
  double reload_successful = 0;
  double reload_timestamp = 0;
  std::vector<std::pair<std::vector<std::string>, double>> build_info;

  static ExporterValues Of(const ExporterMetrics& metrics) {
    ExporterValues v{metrics.module_unknown_total.Value(),
                     metrics.config_last_reload_successful.Value(),
                     metrics.config_last_reload_success_timestamp_seconds.Value(),
                     {}};
    metrics.build_info.ForEachMember([&](const std::vector<std::string>& labels, double value) {
      v.build_info.emplace_back(labels, value);
    });
    return v;
  }

  // Compares without copying anything. Values compare by bit pattern so that
  // NaN matches itself and -0 does not match 0.
  bool Matches(const ExporterMetrics& metrics) const {
    if (!SameBits(unknown_total, metrics.module_unknown_total.Value()) ||
        !SameBits(reload_successful, metrics.config_last_reload_successful.Value()) ||
        !SameBits(reload_timestamp,
                  metrics.config_last_reload_success_timestamp_seconds.Value())) {
      return false;
    }
    std::size_t i = 0;
    bool same = true;
    metrics.build_info.ForEachMember([&](const std::vector<std::string>& labels, double value) {
      same = same && i < build_info.size() && build_info[i].first == labels &&
             SameBits(build_info[i].second, value);
      ++i;
    });
    return same && i == build_info.size();
  }

  bool operator==(const ExporterValues& other) const {
    if (!SameBits(unknown_total, other.unknown_total) ||
        !SameBits(reload_successful, other.reload_successful) ||
        !SameBits(reload_timestamp, other.reload_timestamp) ||
        build_info.size() != other.build_info.size()) {
      return false;
    }
    for (std::size_t i = 0; i < build_info.size(); ++i) {
      if (build_info[i].first != other.build_info[i].first ||
          !SameBits(build_info[i].second, other.build_info[i].second)) {
        return false;
      }
    }
    return true;
  }

  static bool SameBits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }
};

// Metrics-path answers already encoded, one per pair of request headers seen,
// with the values they were made from. Scrapers send the same headers every
// time and the values rarely change, so most answers are copies.
class ExporterAnswerCache {
 public:
  struct Entry {
    std::string accept, accept_encoding;
    ExporterValues values;
    ExpositionAnswer answer;
  };

  // The cached answer for these headers if it was made from the current values.
  std::shared_ptr<const Entry> Find(const ExporterMetrics& metrics, std::string_view accept,
                                    std::string_view accept_encoding) const {
    std::shared_ptr<const Entry> entry;
    {
      std::lock_guard lock(mutex_);
      for (const auto& e : entries_) {
        if (e->accept == accept && e->accept_encoding == accept_encoding) {
          entry = e;
          break;
        }
      }
    }
    if (entry && entry->values.Matches(metrics)) return entry;
    return nullptr;
  }

  void Store(std::shared_ptr<const Entry> entry) {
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

 private:
  static constexpr std::size_t kMaxEntries = 32;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_;
};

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

ExpositionAnswer ServeExporterMetrics(std::string_view accept, std::string_view accept_encoding) {
  static ExporterAnswerCache cache;
  const ExporterMetrics& metrics = Exporter();
  if (auto hit = cache.Find(metrics, accept, accept_encoding)) return hit->answer;

  ExporterValues before = ExporterValues::Of(metrics);
  Registry registry;
  // Four distinct names into an empty registry: cannot fail.
  (void)metrics.RegisterInto(registry);
  ExpositionAnswer answer = Expose(registry, accept, accept_encoding);
  // Keep the answer only when no value moved while it was being made, so
  // that it matches the values it is filed under.
  if (answer.status == 200 && before == ExporterValues::Of(metrics)) {
    cache.Store(std::make_shared<const ExporterAnswerCache::Entry>(ExporterAnswerCache::Entry{
        std::string(accept), std::string(accept_encoding), std::move(before), answer}));
  }
  return answer;
}

}  // namespace mailgauge::metrics
