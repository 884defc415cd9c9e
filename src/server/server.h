// Server: the process's one server object. It parses the command line, reads
// its settings, points the logger at the log file, builds the routes and the
// HTTP listener (SetUp), serves until told to stop (Run), and stops in order
// (Exit).
//
// Thread safety: SetUp and Run are called once each, in that order, from the
// main thread. Run serves on one event loop per processor the process may
// run on (its affinity), each run by a thread of its own (the calling thread
// runs the first); a connection stays on the loop it was handed to, so
// requests need no strands or locks. Exit may be called from any thread, any
// number of times; only the first call acts.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli/options.h"
#include "config/config.h"
#include "config/server_settings.h"
#include "config/startup.h"
#include "http/listener.h"
#include "http/router.h"
#include "http/web_security.h"
#include "metrics/core.h"
#include "metrics/exposition.h"
#include "probe/probe.h"
#include "server/middleware.h"
#include "service/clock.h"
#include "service/service.h"
#include "util/status.h"

namespace mailgauge::server {

inline constexpr const char* kName = "mailgauge";

// A flag that is set once and never reset; Wait returns once it is set.
class ExitEvent {
 public:
  void Set();
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable set_cv_;
  bool set_ = false;
};

class Server {
 public:
  // `args` is the whole command line, program path first. `settings` has
  // read the default file already (the process entry's load) and reads the
  // rest during SetUp.
  Server(std::string name, std::string version, config::ServerSettings common_config, ExitEvent& exit_signal,
         config::SafeConfig& store, config::StartupSettings& settings, std::vector<std::string> args);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Parses the command line, reads the server settings, loads the modules
  // from --config.file (which must succeed), sets up the log file and builds
  // the routes. Returns the first fatal error, already logged. When the
  // command line itself ends the run (help, or a command-line error already
  // printed), it returns OK with nothing else done and CommandLineExit()
  // holds the status the process ends with (0 or 1).
  Status SetUp();
  std::optional<int> CommandLineExit() const { return command_line_exit_; }

  // Starts the signal watcher and the services in order, then serves until
  // Exit() (OK), until the listener fails (its error, logged as
  // "ListenAndServe Error: ...") or until a service fails to start (its
  // error; nothing is served). Once the listener has ended the services
  // stop, the last started first, within the stop grace.
  Status Run();

  // Stops the HTTP server (requests in flight get a short grace period), then
  // sets the exit event; the services stop once the listener has ended. Only
  // the first call acts.
  void Exit();

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  const config::ServerSettings& CommonConfig() const { return common_config_; }
  const config::ScrapeSettings& ExporterConfig() const { return exporter_config_; }

 private:
  Status setupLog();
  Status setupHttpServer();
  // The services' start, serving, and the services' stop, in that order.
  boost::asio::awaitable<Status> Lifetime();
  boost::asio::awaitable<http::Response> Entry(const http::Request& request, http::Context& context) const;
  // Entry behind the web configuration's login, with its headers added.
  boost::asio::awaitable<http::Response> GuardedEntry(const http::Request& request, http::Context& context) const;

  // Declared first, so they are destroyed last: the services, the prober,
  // the listener and the signal set all hold an executor of the first loop.
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;

  std::string name_;
  std::string version_;
  config::ServerSettings common_config_;
  std::vector<HandlerFunc> handlers_;
  ExitEvent& exit_signal_;
  std::once_flag callback_;
  config::ScrapeSettings exporter_config_;
  config::SafeConfig& config_;
  config::RouteSettings routes_;  // the round trips, read once at start-up
  config::StartupSettings& settings_;
  std::vector<std::string> args_;
  cli::Options options_;
  std::optional<int> command_line_exit_;
  http::Router router_;
  // The process registry: the exporter's own metrics and those its services
  // register, gathered by the metrics path.
  metrics::Registry registry_;
  metrics::CachedExposition metrics_answers_{registry_};
  // Work that is not a request: the limiter's refill, the process metrics.
  service::SteadyClock clock_;
  service::ServiceList services_;
  std::unique_ptr<probe::Prober> prober_;
  std::shared_ptr<http::WebSecurity> security_;  // null without a web configuration file
  std::unique_ptr<http::Listener> server_;
  std::unique_ptr<boost::asio::signal_set> signals_;
};

// Raises the soft limit on open files to the hard limit: every probe in flight
// holds two descriptors. Fails with the system's reason.
Status RaiseOpenFileLimit();

}  // namespace mailgauge::server
