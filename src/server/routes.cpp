#include "server/routes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "log/log.h"
#include "metrics/exposition.h"
#include "metrics/metrics.h"
#include "pages/content_types.h"
#include "pages/favicon.h"
#include "pages/status_pages.h"
#include "probe/transcript.h"
#include "server/domain_route.h"
#include "server/imap_route.h"
#include "server/probe_answer.h"
#include "server/query.h"
#include "util/frozen_texts.h"
#include "util/quote.h"
#include "util/saturating.h"

namespace mailgauge::server {

namespace asio = boost::asio;

namespace {

http::Response Fixed(std::string_view content_type, std::string body) {
  http::Response response;
  response.headers.emplace_back("Content-Type", std::string(content_type));
  response.body = std::move(body);
  return response;
}

}  // namespace

http::Handler MetricsHandler(const metrics::CachedExposition& answers) {
  return [&answers](const http::Request& request, http::Context&) -> asio::awaitable<http::Response> {
    return http::Ready(FromExposition(answers.Serve(request.Header("Accept"), request.Header("Accept-Encoding"))));
  };
}

std::chrono::nanoseconds ProbeTimeout(std::chrono::nanoseconds timeout) {
  return timeout > std::chrono::nanoseconds::zero() ? timeout : std::chrono::seconds(10);
}

std::optional<std::chrono::nanoseconds> ScrapeTimeLimit(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Digits with an optional fraction, as Prometheus writes the value; no
  // sign, exponent, "inf" or "nan".
  const std::size_t dot = value.find('.');
  const std::string_view whole = value.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : value.substr(dot + 1);
  auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  double seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  if (!(seconds > 0)) return std::nullopt;
  // Beyond a year any module's own time-out is the shorter one; the cap
  // keeps the conversion in range.
  constexpr double kCap = 365.0 * 24 * 3600;
  const std::chrono::duration<double> left(std::min(seconds, kCap));
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(left) - kScrapeTimeOffset;
  return std::max<std::chrono::nanoseconds>(limit, kMinScrapeTimeLimit);
}

namespace {

std::string ModuleName(const http::Request& request) {
  std::string name = QueryValue(request.raw_query, "module");
  if (name.empty()) name = "default";
  return name;
}

// What a request asks of a probe beyond the built-in observers: a
// transcript (debug=true) and step timings (smtp.step_metrics). Made only
// when asked.
struct ProbeExtras {
  std::optional<probe::TranscriptObserver> transcript;
  std::optional<probe::StepTimingObserver> timings;
  std::array<probe::ProbeObserver*, 2> observers{};
  std::size_t count = 0;

  void Add(probe::ProbeObserver* observer) { observers[count++] = observer; }
};

// What a probe in flight needs besides its own frames: the configuration
// record holding its module (kept alive and unchanged, so the settings are
// not copied), this request's own built-in observers with their gauges, and
// its extras if any.
struct ProbeState {
  explicit ProbeState(std::shared_ptr<const config::Config> config) : snapshot(std::move(config)) {}
  std::shared_ptr<const config::Config> snapshot;
  probe::BuiltInObservers built_in;  // gauges at their reset values
  std::unique_ptr<ProbeExtras> extras;

  std::span<probe::ProbeObserver* const> Observers() const {
    if (!extras) return {};
    return std::span(extras->observers.data(), extras->count);
  }

  // Every observer's families, the built-in ones first, into a fresh
  // registry. Fails only when two observers declare the same family.
  Status RegisterInto(metrics::Registry& registry) const {
    if (Status s = built_in.RegisterInto(registry); !s.ok()) return s;
    return probe::RegisterAll(Observers(), registry);
  }
};

http::Response RegistrationError(const Status& status) {
  return http::PlainError(500, "error registering the probe's metrics: " + status.message() + "\n");
}

// The answer for a probe that has been started: awaits it, then serves this
// request's gauges, which the probe has completed (success and duration
// included). The frame holds only what must outlive the probe.
asio::awaitable<http::Response> FinishProbe(asio::awaitable<bool> probe, std::unique_ptr<ProbeState> state,
                                            const http::Request& request) {
  co_await std::move(probe);
  metrics::Registry registry;
  if (Status registered = state->RegisterInto(registry); !registered.ok()) co_return RegistrationError(registered);
  const ProbeExtras* extras = state->extras.get();
  if (extras != nullptr && extras->transcript) co_return DebugTextAnswer(request, extras->transcript->text(), registry);
  co_return ExposedAnswer(registry, request);
}

}  // namespace

http::Handler ProbeHandler(config::SafeConfig& store, probe::Prober& prober) {
  // Not a coroutine: it looks the module up and starts the probe, and the
  // one frame that waits for the probe holds only what it needs.
  auto domain_prober = std::make_shared<domain::DomainProber>(prober);
  return [&store, &prober, domain_prober](const http::Request& request,
                                          http::Context&) -> asio::awaitable<http::Response> {
    std::string target = QueryValue(request.raw_query, "target");
    std::string module_name = ModuleName(request);

    std::shared_ptr<const config::Config> snapshot = store.Snapshot();
    const config::Module* module = nullptr;
    if (snapshot) {
      if (auto found = snapshot->modules.find(module_name); found != snapshot->modules.end()) module = &found->second;
    }
    if (module == nullptr) {
      metrics::Exporter().module_unknown_total.Increment();
      // The name comes from the request: escaped, it cannot break the log
      // line apart or forge another one.
      log::Warning(texts::kUnknownModuleLogged, util::EscapeForLog(module_name));
      std::string body = std::string(texts::kUnknownModuleBody) + util::Quote(module_name) + "\n";
      return http::Ready(http::PlainError(400, std::move(body)));
    }

    std::chrono::nanoseconds timeout = ProbeTimeout(module->timeout);
    // Prometheus abandons a scrape after its own time-out: a probe that ends
    // first still answers, with its failure, instead of an abandoned scrape.
    if (auto limit = ScrapeTimeLimit(request.Header("X-Prometheus-Scrape-Timeout-Seconds")); limit && *limit < timeout) {
      timeout = *limit;
    }
    // A time-out near the largest duration ends at the clock's end of time,
    // not (wrapped around) in the past.
    auto deadline =
        util::SaturatingAdd(std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(timeout));
    if (module->domain) return AnswerDomainProbe(*domain_prober, std::move(snapshot), *module, deadline, request);
    if (module->imap) return AnswerImapProbe(prober, std::move(snapshot), *module, deadline, request);
    auto state = std::make_unique<ProbeState>(std::move(snapshot));
    const bool debug = QueryValue(request.raw_query, "debug") == "true";
    if (debug || module->smtp.step_metrics) {
      state->extras = std::make_unique<ProbeExtras>();
      ProbeExtras& extras = *state->extras;
      if (debug) extras.Add(&extras.transcript.emplace());
      if (module->smtp.step_metrics) extras.Add(&extras.timings.emplace());
    }
    // `module` points into the snapshot, which `state` keeps alive.
    asio::awaitable<bool> probe =
        prober.SmtpProbeInternal(deadline, std::move(target), module->smtp, state->built_in,
                                 QueryValue(request.raw_query, "hostname"), state->Observers());
    return FinishProbe(std::move(probe), std::move(state), request);
  };
}

http::Handler HealthzHandler(std::string name) {
  return [name = std::move(name)](const http::Request& request, http::Context&) -> asio::awaitable<http::Response> {
    http::Response response = Fixed(pages::kHealthzContentType, pages::HealthzBody(name));
    response.on_write_error = [method = std::string(request.Method()),
                               path = request.path](const boost::system::error_code& ec) {
      log::ErrorWithFields({{"method", method}, {"path", path}, {"error", log::ErrorValue{ec.message()}}},
                           "Failed to write healthz response to client");
    };
    co_return response;
  };
}

http::Handler ConfigHandler(config::SafeConfig& store, const config::RouteSettings& routes) {
  return [&store, &routes](const http::Request&, http::Context&) -> asio::awaitable<http::Response> {
    std::string page = pages::RenderConfigPage(*store.Snapshot(), routes);
    co_return Fixed(pages::kConfigPageContentType, std::move(page));
  };
}

http::Handler LandingHandler(std::shared_ptr<const pages::LandingPageHandler> page) {
  return [page = std::move(page)](const http::Request& request, http::Context&) -> asio::awaitable<http::Response> {
    if (request.path != "/") co_return http::NotFound();
    co_return Fixed(pages::kLandingPageContentType, page->Page());
  };
}

http::Handler FaviconHandler() {
  return [](const http::Request&, http::Context&) -> asio::awaitable<http::Response> {
    co_return Fixed(pages::kFaviconContentType, pages::FaviconBytes());
  };
}

}  // namespace mailgauge::server
