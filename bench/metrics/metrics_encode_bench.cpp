// How many metrics-path answers one core encodes per second, per format and
// coding, plus the probe answer (a fresh set of the probe's built-in
// observers after a successful plain-text probe, registry and exposition).
//
// Usage: metrics_encode_bench [seconds per case, default 1]
//        metrics_encode_bench --answers N
// The second form makes exactly N answers per case, for counting instructions
// (valgrind --tool=callgrind) where timings are too noisy to compare.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "probe/observers.h"

namespace {

using mailgauge::metrics::ExpositionAnswer;

constexpr const char* kDelimited =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
constexpr const char* kBrowserAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// Runs `answer` repeatedly for about `seconds` and prints answers per second.
std::size_t fixed_answers = 0;  // --answers N: exactly N per case

void Measure(const char* name, double seconds, const std::function<ExpositionAnswer()>& answer) {
  using Clock = std::chrono::steady_clock;
  std::size_t count = 0, bytes = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  auto now = start;
  while (fixed_answers > 0 ? count < fixed_answers : now < until) {
    for (int i = 0; i < 64; ++i) {
      const ExpositionAnswer a = answer();
      if (a.status != 200) {
        std::fprintf(stderr, "%s: status %u\n", name, a.status);
        std::exit(1);
      }
      bytes = a.body.size();
      ++count;
    }
    now = Clock::now();
  }
  const double elapsed = std::chrono::duration<double>(now - start).count();
  std::printf("%-32s %12.0f answers/s  %8.2f us/answer  %6zu body bytes\n", name,
              static_cast<double>(count) / elapsed, elapsed * 1e6 / static_cast<double>(count),
              bytes);
}

ExpositionAnswer ProbeAnswer(const char* accept_encoding) {
  namespace probe = mailgauge::probe;
  static const probe::ResolvedAddress kAddress = *probe::ParseIpLiteral("127.0.0.1");
  static const mailgauge::smtp::Reply kQueued{250, "2.0.0 queued"};
  probe::BuiltInObservers built_in;
  built_in.Emit(probe::Resolved{std::span(&kAddress, 1), std::chrono::microseconds(25)});
  built_in.Emit(probe::ReplyReceived{kQueued});
  built_in.Emit(probe::Finished{true, std::chrono::microseconds(12300), true});
  mailgauge::metrics::Registry registry;
  (void)built_in.RegisterInto(registry);
  return mailgauge::metrics::Expose(registry, "", accept_encoding);
}

// The metrics path as the server builds it: the exporter's metrics in a
// registry that lives as long as the process, answers reused while nothing
// is written.
mailgauge::metrics::ExpositionAnswer ServeExporterMetrics(std::string_view accept, std::string_view accept_encoding) {
  static const mailgauge::metrics::Registry registry = [] {
    mailgauge::metrics::Registry r;
    (void)mailgauge::metrics::Exporter().RegisterInto(r);
    return r;
  }();
  static const mailgauge::metrics::CachedExposition answers(registry);
  return answers.Serve(accept, accept_encoding);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  if (argc > 2 && std::string(argv[1]) == "--answers") {
    fixed_answers = static_cast<std::size_t>(std::atoll(argv[2])) / 64 * 64;
  } else if (argc > 1) {
    seconds = std::atof(argv[1]);
  }
  if (!(seconds > 0) || (argc > 2 && fixed_answers == 0)) {
    std::fprintf(stderr, "usage: %s [seconds per case > 0 | --answers N >= 64]\n", argv[0]);
    return 2;
  }
  mailgauge::metrics::UpdateConfigReloadMetrics(true);
  if (fixed_answers > 0) {
    std::printf("one thread, %zu answers per case\n", fixed_answers);
  } else {
    std::printf("one thread, %.1f s per case\n", seconds);
  }
  Measure("metrics path, text", seconds, [] { return ServeExporterMetrics("", ""); });
  Measure("metrics path, text, gzip", seconds, [] { return ServeExporterMetrics("", "gzip"); });
  Measure("metrics path, protobuf delimited", seconds,
          [] { return ServeExporterMetrics(kDelimited, ""); });
  Measure("metrics path, browser headers", seconds,
          [] { return ServeExporterMetrics(kBrowserAccept, "gzip, deflate, br"); });
  Measure("probe answer, text", seconds, [] { return ProbeAnswer(""); });
  Measure("probe answer, text, gzip", seconds, [] { return ProbeAnswer("gzip"); });
  return 0;
}
