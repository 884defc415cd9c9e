// The keys of the configuration file, one list per level.
//
// One file holds the modules, the listener, the server settings, the
// round-trip routes and two settings that steer nothing, and each reader
// takes its own keys from it. A key is known when any reader takes it, so
// every reader visits a level with the same list: a reader is handed only
// the keys of its level's list, and the module reader, which walks every
// level but the routes, warns about the others; the routes reader warns
// about its own levels.
// A key added to a reader goes into its list here too, or it never arrives.
#pragma once

#include <span>
#include <string_view>

namespace mailgauge::config::keys {

using List = std::span<const std::string_view>;

inline constexpr std::string_view kTop[] = {
    "modules", "address", "port", "metricsPath", "log",  // modules and listener
    "web_config_file", "process_metrics", "state_dir",  // server settings
    "routes",                                           // the round trips
    "scrape_uri", "insecure",                           // the unused settings
};
inline constexpr std::string_view kLog[] = {"level", "log_path", "max_size", "max_age"};
inline constexpr std::string_view kModule[] = {"prober", "timeout", "smtp", "domain", "dns", "imap"};
inline constexpr std::string_view kSMTP[] = {
    "preferred_ip_protocol", "ip_protocol_fallback", "tls",       "tls_config",         "auth",
    "ehlo",                  "mail_from",            "mail_to",   "headers",            "body",
    "valid_status_codes",    "allowed_targets",      "step_metrics", "quit_after",
    "port",  // prober: domain only
};
inline constexpr std::string_view kTLSConfig[] = {
    "ca",          "cert",          "key",           "ca_file",          "cert_file",
    "key_file",    "ca_ref",        "cert_ref",      "key_ref",          "server_name",
    "insecure_skip_verify", "allow_hostname_override", "min_version", "max_version",
};
// A `prober: domain` module's own sections.
inline constexpr std::string_view kDomain[] = {"max_hosts", "require", "expect_null_mx"};
inline constexpr std::string_view kDns[] = {"resolver", "dnssec_trusted"};
// A round-trip route, and the mailbox it watches.
inline constexpr std::string_view kRoute[] = {
    "module",   "target",      "mail_to",       "imap",    "interval",
    "max_wait", "late_window", "poll_interval", "follow_up", "cleanup", "buckets",
};
inline constexpr std::string_view kImap[] = {
    "target",     "tls",     "username",     "password",          "password_file",
    "tls_config", "mailbox", "junk_mailbox", "dedicated_mailbox",
};
// A `prober: imap` module's section: a route's mailbox keys (target,
// junk_mailbox and dedicated_mailbox are there to be refused by name) and
// the settings of a probe that are not about its protocol.
inline constexpr std::string_view kImapModule[] = {
    "tls",          "username",        "password",          "password_file",       "tls_config",
    "mailbox",      "target",          "junk_mailbox",      "dedicated_mailbox",   "preferred_ip_protocol",
    "ip_protocol_fallback", "allowed_targets", "step_metrics",
};
inline constexpr std::string_view kAuth[] = {"username", "password", "password_file", "mechanism"};

}  // namespace mailgauge::config::keys
