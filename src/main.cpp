// The process entry: load the modules from the default path, build the
// server, set it up, run it, and end with the exit status.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/server_settings.h"
#include "config/startup.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "probe/tls_client.h"
#include "server/server.h"
#include "util/frozen_texts.h"
#include "util/quote.h"

namespace {

using namespace mailgauge;

int Fail(std::string_view what, const Status& error) {
  if (what == "setup") {
    log::Error(texts::kSetUpFailed, error.message());
  } else {
    log::Error(texts::kRunFailed, error.message());
  }
  std::fprintf(stderr, "%s\n", util::EscapeForLog(error.message(), util::LogText::kMessage).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Thousands of probes in flight need thousands of descriptors. Failing to
  // raise the limit is not fatal: the server still works, with fewer, and
  // the operator learns why it runs short.
  if (Status raised = server::RaiseOpenFileLimit(); !raised.ok()) {
    log::Warning("Could not raise the open-files limit: {}", raised.message());
  }
  metrics::Exporter();  // the exporter's metrics exist, build information set

  // The command line is not parsed yet, so this first load reads the default path.
  config::SafeConfig store;
  // Module files are resolved as they are read: password files, and the
  // TLS client contexts, which the probe makes.
  config::StartupSettings settings(config::kDefaultConfigPath, probe::NewClientContext);
  if (settings.LoadDefaultModules(store)) metrics::UpdateConfigReloadMetrics(true);

  server::ExitEvent exit_signal;
  server::Server server(server::kName, metrics::kVersion, config::BuiltInConfig(), exit_signal, store, settings,
                        std::vector<std::string>(argv, argv + argc));

  if (Status set_up = server.SetUp(); !set_up.ok()) return Fail("setup", set_up);
  if (std::optional<int> status = server.CommandLineExit()) return *status;
  if (Status ran = server.Run(); !ran.ok()) return Fail("run", ran);

  exit_signal.Wait();
  log::Info(texts::kExited);
  return 0;
}
