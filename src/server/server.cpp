#include "server/server.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <fmt/format.h>

#include "config/byte_size.h"
#include "config/web_config.h"
#include "log/file_rotator.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "pages/landing_page.h"
#include "util/frozen_texts.h"
#include "util/quote.h"
#include "server/routes.h"
#include "server/signals.h"
#include "service/process_metrics.h"
#include "roundtrip/route_service.h"
#include "service/rate_limiter.h"

namespace mailgauge::server {

namespace asio = boost::asio;

namespace {

// The terminal width of standard error when it is a terminal, else 0.
int StderrWidth() {
  winsize size{};
  if (isatty(STDERR_FILENO) && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

// One event loop per processor the process may run on: its affinity mask
// (taskset, a container's cpuset, systemd's CPUAffinity=), not every
// processor of the machine; more loops than that only take turns on the
// same processors and pay for the switches.
unsigned IoThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One loop per thread: a concurrency hint of 1 lets each loop skip the
// bookkeeping for threads competing over its queue.
std::vector<std::unique_ptr<asio::io_context>> MakeLoops(unsigned count) {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (unsigned i = 0; i < count; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  return loops;
}

}  // namespace

void ExitEvent::Set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  set_cv_.notify_all();
}

void ExitEvent::Wait() {
  std::unique_lock lock(mutex_);
  set_cv_.wait(lock, [this] { return set_; });
}

Server::Server(std::string name, std::string version, config::ServerSettings common_config, ExitEvent& exit_signal,
               config::SafeConfig& store, config::StartupSettings& settings, std::vector<std::string> args)
    : loops_(MakeLoops(IoThreads())),
      name_(std::move(name)),
      version_(std::move(version)),
      common_config_(std::move(common_config)),
      exit_signal_(exit_signal),
      config_(store),
      settings_(settings),
      args_(std::move(args)) {
  // Four distinct names into an empty registry: cannot fail.
  (void)metrics::Exporter().RegisterInto(registry_);
}

Server::~Server() = default;

Status Server::SetUp() {
  // The command line. Help and command-line errors end the run here.
  std::string program = args_.empty() ? std::string(kName) : args_.front();
  std::vector<std::string> rest(args_.empty() ? args_.end() : args_.begin() + 1, args_.end());
  cli::ParseOutcome parsed = cli::Parse(program, rest, std::cout, std::cerr, StderrWidth());
  if (parsed.exit_status) {
    std::cout.flush();
    std::cerr.flush();
    command_line_exit_ = parsed.exit_status;
    return Status::Ok();
  }
  options_ = std::move(parsed.options);

  // Server settings from the default file, the listener and the modules
  // from --config.file. The modules must load.
  Status loaded = settings_.LoadSettings(options_.config_file, common_config_, config_);
  metrics::UpdateConfigReloadMetrics(loaded.ok());
  if (!loaded.ok()) return loaded;
  Result<config::RouteSettings> routes = settings_.LoadRoutes(options_.config_file);
  if (!routes.ok()) {
    log::Error("Error loading routes: {}", routes.status().message());
    return routes.status();
  }
  routes_ = std::move(*routes);

  // From here on log lines go to the log file.
  if (Status logging = setupLog(); !logging.ok()) {
    log::Error(texts::kSetUpError, logging.message());
    return logging;
  }

  // Routes, limiter, landing page, listener.
  if (Status http = setupHttpServer(); !http.ok()) {
    log::Error(texts::kSetUpError, http.message());
    return http;
  }

  // The two settings that steer nothing.
  settings_.LoadUnusedSettings(exporter_config_);

  log::Info(texts::kCommandLineOverride);
  exporter_config_.scrape_uri = options_.scrape_uri;
  return Status::Ok();
}

Status Server::setupLog() {
  const config::LogSettings& logging = common_config_.logging;
  Result<std::uint64_t> size = config::ParseByteSize(logging.max_size);
  if (!size.ok()) {
    log::Error(texts::kLogSizeFailed, size.status().message());
    return size.status();
  }
  // Sizes from 2^63 bytes up mean "never by size".
  auto max_size = static_cast<std::int64_t>(std::min<std::uint64_t>(*size, std::numeric_limits<std::int64_t>::max()));
  std::shared_ptr<log::FileRotator> rotator = log::NewFileRotator(logging.log_path, max_size, logging.max_age);
  log::Init(std::move(rotator), logging.level);
  return Status::Ok();
}

Status Server::setupHttpServer() {
  const std::string& metrics_path = common_config_.metrics_path;
  http::Router router;
  // The metrics path is the one route the configuration chooses, so it is
  // the one that can be refused: a path that is no path when it is
  // registered, a path of a fixed route when that route is registered after
  // it. Set-up stops at that point, whatever it printed before.
  auto handle = [&](const std::string& path, http::Handler handler) {
    if (router.Handle(path, std::move(handler)).ok()) return Status::Ok();
    return Status::Error(fmt::format("invalid metrics path {}: the path is taken by another route", util::Quote(metrics_path)));
  };

  // TLS and logins for the listener, when the server settings name a web
  // configuration file; a file that cannot be used stops the start.
  if (!common_config_.web_config_file.empty()) {
    Result<config::WebConfig> web = config::LoadWebConfig(common_config_.web_config_file);
    if (!web.ok()) return web.status();
    auto security = http::WebSecurity::New(*web, name_);
    if (!security.ok()) {
      return Status::Error("web configuration file " + common_config_.web_config_file + ": " +
                           security.status().message());
    }
    security_ = std::move(*security);
    log::Info("Web configuration loaded from {}", common_config_.web_config_file);
  }

  // The first three routes.
  prober_ = std::make_unique<probe::Prober>();
  if (!router.Handle(metrics_path, MetricsHandler(metrics_answers_)).ok()) {
    return Status::Error(fmt::format("invalid metrics path {}: it must begin with \"/\"", util::Quote(metrics_path)));
  }
  Status routed = handle("/probe", ProbeHandler(config_, *prober_));
  if (routed.ok()) routed = handle("/healthz", HealthzHandler(name_));
  if (!routed.ok()) return routed;

  // A limiter that was asked for and cannot be made stops the start: serving
  // without the limit asked for would fail open.
  if (options_.use_ratelimit) {
    auto limiter = service::RateLimiter::NewRateLimiter(options_.rate_limit_interval, options_.rate_limit_size);
    if (!limiter.ok()) return Status::Error(fmt::format(texts::kLimiterInitError, limiter.status().message()));
    handlers_.push_back(Ratelimit(*limiter));
    services_.Add(std::move(*limiter));
  }
  if (common_config_.process_metrics) services_.Add(std::make_shared<service::ProcessMetricsService>());
  // Round trips only for a file that names routes: without them nothing
  // changes, not even the metrics path.
  if (!routes_.routes.empty()) {
    services_.Add(std::make_shared<roundtrip::RoundTripService>(routes_.routes, common_config_.state_dir, *prober_));
  }

  // "%s:%d" as written: no brackets are added around an IPv6 address.
  std::string address = fmt::format("{}:{}", common_config_.address, common_config_.port);
  const bool https = security_ && security_->tls_context() != nullptr;
  std::fputs(fmt::format(texts::kBanner, name_, https ? "https" : "http", address).c_str(), stdout);
  std::fflush(stdout);

  std::vector<asio::io_context*> loops;
  for (auto& loop : loops_) loops.push_back(loop.get());
  server_ = std::make_unique<http::Listener>(
      std::move(loops), address, [this](const http::Request& request, http::Context& context) {
        return security_ ? GuardedEntry(request, context) : Entry(request, context);
      });
  if (https) server_->ServeTls(*security_->tls_context());

  auto landing = pages::NewLandingPage("", name_, pages::DefaultLandingPageLinks(metrics_path), version_);
  if (!landing.ok()) return landing.status();

  // The last three routes; "/" catches every path no other route takes.
  routed = handle("/", LandingHandler(std::make_shared<const pages::LandingPageHandler>(std::move(*landing))));
  if (routed.ok()) routed = handle("/config", ConfigHandler(config_, routes_));
  if (routed.ok()) routed = handle("/favicon.ico", FaviconHandler());
  if (!routed.ok()) return routed;

  router_ = std::move(router);
  log::Info(texts::kServerRunningOn, address);
  return Status::Ok();
}

asio::awaitable<http::Response> Server::Entry(const http::Request& request, http::Context& context) const {
  // Not a coroutine itself, so a request carries no frame for this step.
  if (!handlers_.empty()) {
    http::Response refused;
    MiddlewareRequest chain{request, refused, Status::Ok(), handlers_};
    if (!RunChain(chain)) return http::Ready(std::move(refused));
  }
  return router_.Dispatch(request, context);
}

// The login comes first: a client without it learns nothing, not even
// whether the limiter has a token, and takes none from those who have it.
asio::awaitable<http::Response> Server::GuardedEntry(const http::Request& request, http::Context& context) const {
  std::optional<http::Response> refused = co_await security_->Authorize(request, context.remote.address());
  if (refused) co_return std::move(*refused);
  http::Response response = co_await Entry(request, context);
  security_->AddHeaders(response);
  co_return response;
}

Status Server::Run() {
  // Signals are taken over only from here on: during set-up they keep
  // their default effect.
  asio::io_context& first = *loops_.front();
  signals_ = std::make_unique<asio::signal_set>(first, SIGINT, SIGTERM);
  asio::co_spawn(first, HandleSignals(*signals_, [this] { Exit(); }), asio::detached);

  log::Info(texts::kSetUpDone, name_);
  log::Info(texts::kRunning, name_);

  Status served = server_->Listen();
  if (!served.ok()) {
    log::Error(texts::kListenFailed, served.message());
    return served;
  }
  // The other loops have nothing to do until connections arrive.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
  for (std::size_t i = 1; i < loops_.size(); ++i) idle.push_back(asio::make_work_guard(*loops_[i]));
  asio::co_spawn(first, Lifetime(), [this, &served](std::exception_ptr failure, Status outcome) {
    served = failure ? Status::Error("the HTTP server failed unexpectedly") : std::move(outcome);
    // Every connection has ended and the services have stopped; the signal
    // watcher and the idle guards would keep the loops going.
    for (auto& loop : loops_) loop->stop();
  });
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
  first.run();
  for (std::thread& t : threads) t.join();
  return served;
}

asio::awaitable<Status> Server::Lifetime() {
  const service::ServiceContext context{loops_.front()->get_executor(), clock_, registry_};
  Status status = services_.Start(context);
  if (status.ok()) {
    status = co_await server_->Serve();
    if (!status.ok()) log::Error("ListenAndServe Error: {}\n", status.message());
  }
  // The limiter's refill runs until the last request has been answered.
  co_await services_.Stop(clock_, http::ListenerLimits{}.stop_grace);
  co_return status;
}

void Server::Exit() {
  std::call_once(callback_, [this] {
    if (server_) server_->Stop();
    exit_signal_.Set();
  });
}

Status RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Status::Error(std::string("getrlimit: ") + std::strerror(errno));
  if (limit.rlim_cur == limit.rlim_max) return Status::Ok();
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Status::Error(fmt::format("setrlimit from {} to {}: {}", soft, limit.rlim_max, std::strerror(errno)));
  }
  return Status::Ok();
}

}  // namespace mailgauge::server
