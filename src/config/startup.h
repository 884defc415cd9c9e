// The start-up settings reader: reads every configuration file the process
// needs while it starts, each file once, fills the records the start-up rules
// need from those bytes, and writes every start-up log line about them.
//
// Two paths are read. The default path is read before the command line is
// parsed; its modules fill the module store first, and it always holds the
// server settings. The --config.file path (the default path unless the option
// names another) holds the modules the server runs with and its listener.
// When both are the same path the file is read once. Each reader then applies
// its own rule to the same bytes, so one file can fail for one reader and not
// for another:
//
//   reader            record             ".yml" alternative of a ".yaml" path
//   modules           config::Config     only when the file does not exist
//   listener          (address, port,    after any read failure; names the
//                     metrics path)      absolute, cleaned path
//   server settings   config::ServerSettings   never
//   unused settings   config::ScrapeSettings   never
//
// The listener reader fills "0.0.0.0", 9125 and "/metrics" for keys the file
// leaves out; config::BuiltInConfig holds the values the server starts from
// before any file is read.
//
// A module file is parsed, then resolved (password files read, TLS client
// contexts made: config::ResolveConfig); a failure of either fails the
// modules and the listener alike. A key no reader knows, and a mode word
// that means plain text, is logged as a warning naming the file, the line
// and the key, once per file, when the file's modules or server settings are
// first used.
//
// Thread safety: one object, used by the main thread during start-up.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "config/route_settings.h"
#include "config/server_settings.h"
#include "util/status.h"

namespace mailgauge::config {

namespace detail {
struct FileRead;  // one path as read at start-up (startup.cpp)
}  // namespace detail

class StartupSettings {
 public:
  // `default_path` replaces kDefaultConfigPath (tests). `make_context`
  // makes the modules' TLS client contexts (probe::NewClientContext);
  // without it a module that needs one does not load. Reads nothing yet.
  explicit StartupSettings(std::string default_path = kDefaultConfigPath, ClientContextMaker make_context = {});
  ~StartupSettings();
  StartupSettings(const StartupSettings&) = delete;
  StartupSettings& operator=(const StartupSettings&) = delete;

  // The process entry's load, before the command line is parsed: logs the
  // default path, replaces the modules of `store` with the default file's and
  // logs the listener that file names. A failure is logged ("使用默认配置")
  // and leaves `store` as it was. True when the modules loaded.
  bool LoadDefaultModules(SafeConfig& store);

  // Set-up, once the command line is parsed. First the server settings of
  // the default file over `common` (a missing file leaves `common` as it is,
  // with a warning), then, when they were read, the listener of
  // `config_file` over `common`'s address, port and metrics path. Then the
  // modules of `config_file` (empty: the default path) replace those of
  // `store`. A default file that exists but does not read or parse fails
  // before the modules, with an error naming the file (and the line, for a
  // parse error); a module file that does not load fails too. The error is
  // already logged; on failure `store` keeps its modules and `common` its
  // values.
  Status LoadSettings(const std::string& config_file, config::ServerSettings& common, SafeConfig& store);

  // Set-up, last: the first YAML document of the default file into
  // `settings` (keys `scrape_uri` and `insecure`). A missing file is logged
  // and changes nothing; any other failure is logged ("Failed to unpack
  // config: ...", "Use default config") and leaves the keys read so far.
  void LoadUnusedSettings(ScrapeSettings& settings);

  // Set-up, after LoadSettings succeeded: the round-trip routes of the same
  // module file (the ".yml" alternative under the modules reader's rule),
  // checked against its modules and resolved (config::ResolveRoutes, with
  // the context maker). No `routes` key: none. Unknown keys of a route are
  // logged as warnings; the error names the file and the line.
  Result<RouteSettings> LoadRoutes(const std::string& config_file);


 private:
  // The file at `path`, read on first use.
  const detail::FileRead& Read(const std::string& path);

  std::string default_path_;
  ClientContextMaker make_context_;
  std::unique_ptr<const detail::FileRead> default_file_;
  std::unique_ptr<const detail::FileRead> named_file_;  // --config.file, when it is not the default path
  // The listener reader's own read of a path's cleaned form, when cleaning
  // may change which file the path names.
  std::unique_ptr<const detail::FileRead> cleaned_file_;
};

// The ".yml" alternative of a path whose extension is exactly ".yaml" (the
// extension is the text from the last "." after the last "/"), or the empty
// text when the path has none.
std::string AlternativePath(const std::string& path);

}  // namespace mailgauge::config
