// The module file: records, the module store and the reader.
//
// `Config` is the whole YAML file as the module store reads it. `SafeConfig`
// holds the current record; a stored record is never changed: a load builds a
// new one and swaps the pointer atomically, so a snapshot a reader obtained
// stays valid. The files are read at start-up
// by `StartupSettings` (config/startup.h).
//
// Thread safety: SafeConfig's members may be called from any thread; the
// records are plain values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/target_allowlist.h"
#include "util/status.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace mailgauge::config {

inline constexpr const char* kDefaultConfigPath = "/etc/vesk-exporter/mailgauge.yaml";

// TLS settings of a module; field order as in the file's documentation.
struct TLSSettings {
  std::string ca;
  std::string cert;
  std::string key;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string ca_ref;
  std::string cert_ref;
  std::string key_ref;
  std::string server_name;
  bool insecure_skip_verify = false;
  // Whether a probe request may name the TLS server name itself (the
  // `hostname` parameter). Off by default: the name decides which server
  // is trusted with the module's credentials.
  bool allow_hostname_override = false;
  std::uint16_t min_version = 0;  // 769..772, 0 when unset
  std::uint16_t max_version = 0;
  // Built when the settings are read, for the settings that need a context
  // of their own (NeedsOwnClientContext); null otherwise, and the probe uses
  // its shared contexts. Shared by every copy of the module.
  std::shared_ptr<boost::asio::ssl::context> client_context;
};

// The SASL mechanism of the authentication step (key `mechanism`, the
// words PLAIN and LOGIN in any letter case).
enum class AuthMechanism { kPlain, kLogin };

struct SMTPAuth {
  std::string username;
  std::string password;  // as given, or read from the file `password_file` names
  AuthMechanism mechanism = AuthMechanism::kPlain;
};

// The step after which a probe ends with QUIT instead of going on to send
// the test message (key `quit_after`); kNever when absent or empty.
enum class QuitAfter { kNever, kConnect, kEhlo, kStartTls, kAuth, kMail, kRcpt };

struct SMTPProbe {
  std::string ip_protocol;            // preferred_ip_protocol
  bool ip_protocol_fallback = false;  // ip_protocol_fallback, as the file says (false when absent)
  // Whether the file gave ip_protocol_fallback a value: when it did not, a
  // module with a preferred protocol falls back to the other one.
  bool ip_protocol_fallback_given = false;
  std::string tls;                    // "tls", "starttls", anything else: plain
  TLSSettings tls_config;
  SMTPAuth auth;
  std::string ehlo;
  std::string mail_from;
  std::string mail_to;
  std::map<std::string, std::string> headers;  // stored, not used
  std::string body;                            // stored, not used
  std::vector<std::int64_t> valid_status_codes;  // stored, not used
  // allowed_targets: the only targets this module may probe; null when the
  // module has no list (any target). Shared, so a module copy costs no
  // copy of the list.
  std::shared_ptr<const std::vector<TargetPattern>> allowed_targets;
  // step_metrics: serve each step's duration and the failed step as well.
  bool step_metrics = false;
  QuitAfter quit_after = QuitAfter::kNever;
};

struct Module {
  std::string prober;
  std::chrono::nanoseconds timeout{0};
  SMTPProbe smtp;
};

struct LogConfig {
  std::string level;
  std::string log_path;
};

struct Config {
  std::map<std::string, Module> modules;
  std::string address;
  std::int64_t port = 0;
  std::string metrics_path;  // key `metricsPath`
  LogConfig log;
};

// Parses YAML text into `into`, starting from whatever `into` holds (absent
// keys keep their values). Fails on a syntax error, on type mismatches (all
// collected, with line numbers) and on a broken tls_config rule.
Status ParseConfig(const std::string& yaml_text, Config& into);

// The module store: one per process. Start-up replaces its record; nothing
// reloads it later. Readers take a snapshot, which stays valid and unchanged
// however long they keep it, so a probe in flight never sees its module
// change. Every member may be called from any thread.
class SafeConfig {
 public:
  SafeConfig();  // holds an empty Config
  SafeConfig(const SafeConfig&) = delete;
  SafeConfig& operator=(const SafeConfig&) = delete;

  // Makes `fresh` (never null) the current record. The previous record
  // lives on in the snapshots that hold it.
  void Replace(std::shared_ptr<const Config> fresh);

  // The current record; never null.
  std::shared_ptr<const Config> Snapshot() const;

 private:
  std::atomic<std::shared_ptr<const Config>> current_;
};

}  // namespace mailgauge::config
