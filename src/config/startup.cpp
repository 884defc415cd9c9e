#include "config/startup.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "config/file_io.h"
#include "config/yaml_reader.h"
#include "log/log.h"
#include "util/frozen_texts.h"

namespace mailgauge::config {

// What one read of a path found. Each reader decides from these facts alone,
// so the path is never read twice.
struct detail::FileRead {
  std::string path;
  int stat_error = 0;        // errno of the status query; 0 when it succeeded
  bool open_failed = false;  // the read failed while opening
  Result<std::string> text = Status::Error("not read");  // or the read's error, naming the path
  // `text` as a module file, resolved (config::ResolveConfig).
  Result<std::shared_ptr<const Config>> modules = Status::Error("not read");
  // What the module reader found ignored or meaning plain text; it walks
  // every level of the file, the server settings' keys included.
  std::vector<Warning> warnings;
  mutable bool warned = false;  // the warnings are logged once
  // The ".yml" form of a ".yaml" path that did not read or does not exist.
  std::unique_ptr<const FileRead> alternative;
};

namespace {

using File = detail::FileRead;

// Reads `path` once: its status, its text and that text as a module file,
// then its ".yml" alternative the same way when the path did not read.
std::unique_ptr<const File> ReadFile(const std::string& path, const ClientContextMaker& make_context) {
  auto file = std::make_unique<File>();
  file->path = path;
  file->stat_error = detail::StatError(path);
  file->text = detail::ReadWholeFile(path, &file->open_failed);
  if (file->text.ok()) {
    auto config = std::make_shared<Config>();
    Status parsed = ParseConfig(*file->text, *config, &file->warnings);
    if (parsed.ok()) parsed = ResolveConfig(*config, make_context);
    if (parsed.ok()) {
      file->modules = std::shared_ptr<const Config>(std::move(config));
    } else {
      file->modules = parsed;
    }
  }
  if (!file->text.ok() || file->stat_error == ENOENT) {
    if (std::string alternative = AlternativePath(path); !alternative.empty()) {
      file->alternative = ReadFile(alternative, make_context);
    }
  }
  return file;
}

// One line for each thing the file says that is ignored or means plain
// text, the first time the file is used.
void LogWarnings(const File& file) {
  if (file.warned) return;
  file.warned = true;
  for (const Warning& warning : file.warnings) {
    log::Warning("{}: line {}: {}: {}", file.path, warning.place.line, warning.place.key_path, warning.message);
  }
}

// The modules reader: the ".yml" alternative only when the file does not
// exist; any other status failure is left for the read to report.
Result<std::shared_ptr<const Config>> Modules(const File& file) {
  const File* source = &file;
  if (file.stat_error == ENOENT) {
    if (!file.alternative) return Status::Error(std::string(texts::kConfigNotFound) + file.path);
    if (file.alternative->stat_error == ENOENT) {
      return Status::Error(std::string(texts::kConfigNotFound) + file.path + std::string(texts::kConfigAlsoTried) +
                           file.alternative->path + ")");
    }
    log::Info(texts::kModulesAlternative, file.alternative->path);
    source = file.alternative.get();
  }
  LogWarnings(*source);
  if (!source->text.ok()) return Status::Error(std::string(texts::kConfigUnreadable) + source->text.status().message());
  if (!source->modules.ok()) {
    return Status::Error(std::string(texts::kConfigUnparsable) + source->modules.status().message());
  }
  return source->modules;
}

// What the listener reader takes from a module file.
struct Listener {
  std::string address;
  std::int64_t port = 0;
  std::string metrics_path;
};

// True when the absolute, cleaned form of `path` names the file the kernel
// finds at `path`. Cleaning drops a ".." lexically where the kernel follows
// a symbolic link first, and drops a final "/" or "." where the kernel wants
// a directory.
bool CleaningKeepsTheFile(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    last = path.substr(start, end - start);
    if (last == "..") return false;
    start = end + 1;
  }
  return !last.empty() && last != ".";
}

// The listener reader reads the absolute, cleaned form of the path: the
// read of the path itself when cleaning keeps the file, else a read of its
// own kept in `cleaned`. The ".yml" alternative after any read failure, then
// the module file's listener defaults for the keys it leaves out. Its errors
// are never shown.
Result<Listener> ListenerOf(const File& file, std::unique_ptr<const File>& cleaned,
                            const ClientContextMaker& make_context) {
  Result<std::string> clean = detail::AbsoluteCleanPath(file.path);
  if (!clean.ok()) return clean.status();
  const File* read = &file;
  if (*clean != file.path && !CleaningKeepsTheFile(file.path)) {
    if (!cleaned || cleaned->path != *clean) cleaned = ReadFile(*clean, make_context);
    read = cleaned.get();
  }
  const File* source = read;
  if (!read->text.ok()) {
    if (!read->alternative || !read->alternative->text.ok()) return read->text.status();
    log::Info(texts::kListenerAlternative, AlternativePath(*clean));
    source = read->alternative.get();
  }
  if (!source->modules.ok()) return source->modules.status();
  const Config& config = **source->modules;
  return Listener{config.address.empty() ? "0.0.0.0" : config.address, config.port == 0 ? 9125 : config.port,
                  config.metrics_path.empty() ? "/metrics" : config.metrics_path};
}

}  // namespace

StartupSettings::StartupSettings(std::string default_path, ClientContextMaker make_context)
    : default_path_(std::move(default_path)), make_context_(std::move(make_context)) {}

StartupSettings::~StartupSettings() = default;

const File& StartupSettings::Read(const std::string& path) {
  std::unique_ptr<const File>& slot = path == default_path_ ? default_file_ : named_file_;
  if (!slot || slot->path != path) slot = ReadFile(path, make_context_);
  return *slot;
}

bool StartupSettings::LoadDefaultModules(SafeConfig& store) {
  log::Info(texts::kConfigPath, default_path_);
  const File& file = Read(default_path_);
  Result<std::shared_ptr<const Config>> modules = Modules(file);
  if (modules.ok()) {
    store.Replace(*modules);
    log::Info(texts::kDefaultModulesLoaded, default_path_);
  } else {
    log::Error(texts::kDefaultModulesFailed, modules.status().message());
    log::Warning(texts::kUsingDefaultConfig);
  }
  if (Result<Listener> listener = ListenerOf(file, cleaned_file_, make_context_); listener.ok()) {
    log::Info(texts::kListenerSettings, listener->address, listener->port, listener->metrics_path);
  }
  return modules.ok();
}

Status StartupSettings::LoadSettings(const std::string& config_file, config::ServerSettings& common, SafeConfig& store) {
  const File& named = Read(config_file.empty() ? default_path_ : config_file);
  const File& defaults = Read(default_path_);

  // The server settings, key by key over `common`. They hold the web
  // configuration (logins and TLS), so only a missing file means the
  // built-in values: a file that is there but does not read or parse stops
  // the start rather than serving unprotected.
  config::ServerSettings parsed = common;
  if (defaults.stat_error == ENOENT) {
    log::Warning(texts::kServerSettingsMissing, defaults.path);
  } else if (!defaults.text.ok()) {
    log::Error(texts::kServerSettingsUnreadable, defaults.text.status().message());
    return Status::Error("error reading server settings: " + defaults.text.status().message());
  } else if (Status status = config::ParseServerConfig(*defaults.text, parsed); !status.ok()) {
    log::Error(texts::kServerSettingsUnparsable, status.message());
    return Status::Error("error parsing server settings file " + defaults.path + ": " + status.message());
  } else {
    LogWarnings(defaults);
    common = std::move(parsed);
    if (Result<Listener> listener = ListenerOf(named, cleaned_file_, make_context_); listener.ok()) {
      common.address = listener->address;
      common.port = listener->port;
      common.metrics_path = listener->metrics_path;
    }
    log::Info(texts::kServerSettingsLoadedFrom, defaults.path);
    log::Info(texts::kServerSettingsLoaded);
  }

  Result<std::shared_ptr<const Config>> modules = Modules(named);
  if (!modules.ok()) {
    log::Error(texts::kModulesFailed, modules.status().message());
    return modules.status();
  }
  store.Replace(*modules);
  log::Info(texts::kModulesLoaded, config_file);
  return Status::Ok();
}

Result<RouteSettings> StartupSettings::LoadRoutes(const std::string& config_file) {
  const File* source = &Read(config_file.empty() ? default_path_ : config_file);
  if (source->stat_error == ENOENT && source->alternative) source = source->alternative.get();
  if (!source->text.ok() || !source->modules.ok()) return Status::Error("config file not loaded: " + source->path);
  std::vector<Warning> warnings;
  Result<RouteSettings> routes = ParseRoutes(*source->text, **source->modules, &warnings);
  for (const Warning& warning : warnings) {
    log::Warning("{}: line {}: {}: {}", source->path, warning.place.line, warning.place.key_path, warning.message);
  }
  if (routes.ok()) {
    if (Status resolved = ResolveRoutes(*routes, make_context_); !resolved.ok()) routes = resolved;
  }
  if (!routes.ok()) return Status::Error("error parsing routes in " + source->path + ": " + routes.status().message());
  return routes;
}

std::string AlternativePath(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return "";
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > dot) return "";
  if (path.compare(dot, std::string::npos, ".yaml") != 0) return "";
  return path.substr(0, dot) + ".yml";
}

void StartupSettings::LoadUnusedSettings(ScrapeSettings& settings) {
  // Any status failure counts as a missing file here.
  const File& file = Read(default_path_);
  if (file.stat_error != 0) {
    log::Error(texts::kUnusedSettingsMissing, file.path);
    return;
  }
  Status unpacked = file.text.status();
  if (!unpacked.ok() && file.open_failed) log::Error(texts::kUnusedSettingsOpenFailed, unpacked.message());
  if (unpacked.ok()) {
    // The first YAML document; a text without one is the error "EOF".
    auto read = [&](detail::YamlReader& reader, const YAML::Node& root) {
      reader.VisitMapping(root, keys::kTop, [&](const std::string& key, const YAML::Node& value) {
        if (key == "scrape_uri") reader.ReadText(value, settings.scrape_uri);
        if (key == "insecure") reader.ReadBool(value, settings.insecure);
      });
    };
    unpacked = detail::ReadDocument(*file.text, read, /*eof_without_document=*/true);
  }
  if (!unpacked.ok()) {
    log::Error(texts::kUnusedSettingsFailed, unpacked.message());
    log::Info(texts::kUseDefaultConfig);
  }
}

}  // namespace mailgauge::config
