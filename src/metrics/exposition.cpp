#include "metrics/exposition.h"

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

void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out) {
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

ExpositionAnswer ServeExporterMetrics(std::string_view accept, std::string_view accept_encoding) {
  Registry registry;
  // Four distinct names into an empty registry: cannot fail.
  (void)Exporter().RegisterInto(registry);
  return Expose(registry, accept, accept_encoding);
}

}  // namespace mailgauge::metrics
