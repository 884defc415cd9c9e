// The process entry: load the modules from the default path, build the
// server, set it up, run it, and end with the exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/server_settings.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "server/server.h"
#include "util/quote.h"

namespace {

using namespace mailgauge;

int Fail(std::string_view what, const Status& error) {
  log::Error(what == "setup" ? "服务器设置失败: {}" : "服务器运行失败: {}", error.message());
  std::fprintf(stderr, "%s\n", util::EscapeForLog(error.message(), util::LogText::kMessage).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Thousands of probes in flight need thousands of descriptors. Failing to
  // raise the limit is not fatal: the server still works, with fewer.
  (void)server::RaiseOpenFileLimit();
  metrics::Exporter();  // the exporter's metrics exist, build information set

  // The command line is not parsed yet, so this first load uses the default path.
  std::string config_path = config::kDefaultConfigPath;

  log::Info("配置文件路径: {}", config_path);
  config::SafeConfig store;
  if (Status loaded = store.ReloadConfig(config_path); !loaded.ok()) {
    log::Error("加载配置文件错误: {}", loaded.message());
    log::Warning("使用默认配置");
  } else {
    log::Info("成功加载SMTP配置文件: {}", config_path);
    metrics::UpdateConfigReloadMetrics(true);
  }
  if (auto listener = config::LoadConfig(config_path); listener.ok()) {
    log::Info("SMTP服务器配置 - 地址: {}, 端口: {}, 指标路径: {}", listener->address, listener->port,
              listener->metrics_path);
  }

  server::ExitEvent exit_signal;
  server::Server server(server::kName, metrics::kVersion, exporter::BuiltInConfig(), exit_signal, store,
                        std::vector<std::string>(argv, argv + argc));

  if (Status set_up = server.SetUp(); !set_up.ok()) return Fail("setup", set_up);
  if (Status ran = server.Run(); !ran.ok()) return Fail("run", ran);

  exit_signal.Wait();
  log::Info("服务器已退出");
  return 0;
}
