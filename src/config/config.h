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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/domain_settings.h"
#include "config/target_allowlist.h"
#include "util/status.h"

// Only named here: the probe builds client contexts (probe/tls_client.h),
// and this library links no TLS code.
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace mailgauge::config {

inline constexpr const char* kDefaultConfigPath = "/etc/vesk-exporter/mailgauge.yaml";

// Where a setting stands in the file, for a failure found after parsing
// (a password file or a TLS file that cannot be used): its line (from 1) and
// its key path ("modules.m.smtp.auth").
struct Place {
  int line = 0;
  std::string key_path;
};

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
  // Not a key of the file: set by ResolveConfig for the context of a
  // `prober: domain` module, whose sessions verify TLSA records.
  bool dane = false;
  Place place = {};  // of the tls_config section
  // Built by ResolveConfig, for the settings that need a context of their
  // own (NeedsOwnClientContext); null otherwise, and the probe uses its
  // shared contexts. Shared by every copy of the module.
  std::shared_ptr<boost::asio::ssl::context> client_context;
};

// True when `tls` sets ca_file, cert_file, key_file, min_version or
// max_version: the settings a context of the module's own is made for.
// (server_name is a setting of each connection, not of a context.)
bool NeedsOwnClientContext(const TLSSettings& tls);

// The SASL mechanism of the authentication step (key `mechanism`, the
// words PLAIN and LOGIN in any letter case).
enum class AuthMechanism { kPlain, kLogin };

struct SMTPAuth {
  std::string username;
  // As given, or, once ResolveConfig ran, read from the file `password_file`
  // names.
  std::string password;
  std::optional<AuthMechanism> mechanism = std::nullopt;  // absent: PLAIN
  // (Initialised here so that "{user, password}" stays a complete record.)
  std::string password_file = {};
  Place password_file_place = {};
};

// The step after which a probe ends with QUIT instead of going on to send
// the test message (key `quit_after`); kNever when absent or empty.
enum class QuitAfter { kNever, kConnect, kEhlo, kStartTls, kAuth, kMail, kRcpt };

// How the probe connects (key `tls`). The words are compared exactly:
// "tls" and "starttls"; any other word means plain text.
enum class TlsMode { kPlain, kStartTls, kTls };

// The mode `word` means. `known`, when given, is set to whether the word is
// one of "tls", "starttls", "plain", "none" and the empty word; a word such
// as "TLS" or "StartTLS" means plain text too, but was most likely meant
// otherwise.
TlsMode TlsModeOf(std::string_view word, bool* known = nullptr);

// The address family the lookup asks for first (key
// `preferred_ip_protocol`): "ip4" or "ip6" exactly; any other word asks for
// both.
enum class IpProtocol { kAny, kIp4, kIp6 };

// The same for `preferred_ip_protocol`: the known words are "ip4", "ip6"
// and the empty word.
IpProtocol IpProtocolOf(std::string_view word, bool* known = nullptr);

struct SMTPProbe {
  IpProtocol ip_protocol = IpProtocol::kAny;
  std::string ip_protocol_word;  // preferred_ip_protocol as written
  // ip_protocol_fallback; absent (or null) when the file gives it no value,
  // and a module with a preferred protocol then falls back to the other one.
  std::optional<bool> ip_protocol_fallback;
  TlsMode tls = TlsMode::kPlain;
  std::string tls_word;  // tls as written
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

// Whether a lookup restricted to the preferred family that finds nothing
// asks for the other family: unless the module says no.
inline bool FallsBack(const SMTPProbe& smtp) { return smtp.ip_protocol_fallback.value_or(true); }

struct ImapSettings {
  std::string target;  // host:port
  // The words "tls" (implicit TLS, as on port 993), "starttls" and "none"
  // or "plain"; any other word is refused.
  TlsMode tls = TlsMode::kPlain;
  std::string username;
  // Secret: never logged, never shown. As given, or, once resolved
  // (ResolveRoutes, ResolveConfig), read from the file `password_file` names.
  std::string password;
  std::string password_file;
  Place password_file_place;
  TLSSettings tls_config;  // its own context is made by ResolveRoutes or ResolveConfig
  std::string mailbox = "INBOX";
  std::string junk_mailbox;  // empty: none watched
  // The mailbox holds only round-trip messages: without UIDPLUS a plain
  // EXPUNGE may remove every message marked deleted.
  bool dedicated_mailbox = false;
};

// A module with `prober: imap`: its `imap:` section, which logs in to a
// mailbox server and selects a mailbox on each probe request. The mailbox
// settings are a route's (without `target`, which the request names);
// beside them the settings an SMTP module keeps under `smtp:` that are not
// about SMTP.
struct ImapProbeSettings {
  ImapSettings mailbox;  // its target stays empty
  IpProtocol ip_protocol = IpProtocol::kAny;
  std::string ip_protocol_word;
  std::optional<bool> ip_protocol_fallback;
  std::shared_ptr<const std::vector<TargetPattern>> allowed_targets;  // null: any target
  bool step_metrics = false;
};

struct Module {
  std::string prober;
  std::chrono::nanoseconds timeout{0};
  SMTPProbe smtp;
  // Set exactly when prober is "domain" (config/domain_settings.h).
  std::optional<DomainSettings> domain;
  // Set exactly when prober is "imap" (config/imap_settings_reader.h).
  std::optional<ImapProbeSettings> imap;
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

// Something in the file that reads but is most likely not what was meant:
// a key no reader knows (a misspelt `allowed_target`), or a mode word that
// means plain text ("TLS"). Start-up logs one line for each.
struct Warning {
  Place place;
  std::string message;
};

// Parses YAML text into `into`, starting from whatever `into` holds (absent
// keys keep their values). Fails on a syntax error, on type mismatches (all
// collected, with line numbers) and on a broken tls_config rule. Reads no
// other file: password files and TLS files wait for ResolveConfig. When
// `warnings` is given, what the file says that is ignored or means plain
// text is appended to it, in file order.
Status ParseConfig(const std::string& yaml_text, Config& into, std::vector<Warning>* warnings = nullptr);

// Makes the TLS client context a module's tls_config needs of its own
// (NeedsOwnClientContext), or fails with a text naming the key and the file.
// The probe provides it (probe::NewClientContext).
using ClientContextMaker =
    std::function<Result<std::shared_ptr<boost::asio::ssl::context>>(const TLSSettings&)>;

// The second step of reading a module file, after ParseConfig: reads each
// module's password file (its content with one final line end removed) and
// makes the client contexts with `make_context`. Every failure is reported
// like a parse mismatch ("yaml: type mismatch: line N: <key path>: ..."), in
// file order. Without a maker, a module that needs a context of its own
// fails: it must not go out with less protection than it asked for.
Status ResolveConfig(Config& config, const ClientContextMaker& make_context);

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
