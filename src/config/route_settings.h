// The round-trip routes: the top-level `routes:` map of the module file.
//
// A route sends a message through one of the file's SMTP modules and
// watches an IMAP mailbox for it. Every setting is checked when the file is
// read; an error names the line ("line N: routes.<name>.<key>: ..."). The
// IMAP password may be given in the file or, with `password_file`, in a
// file of its own, as for an SMTP module's login; as for the modules, that
// file and the mailbox's own TLS context are taken up in a second step,
// ResolveRoutes.
//
// Thread safety: plain values; ParseRoutes may run on any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "util/status.h"

namespace mailgauge::config {

struct Route {
  std::string name;  // [A-Za-z0-9-], as it goes into the message's token
  std::string module;
  // The module's SMTP settings with the route's recipient, and its timeout.
  SMTPProbe smtp;
  std::chrono::nanoseconds send_timeout{0};
  std::string target;  // host:port of the SMTP server
  std::string mail_to;
  ImapSettings imap;
  std::chrono::nanoseconds interval = std::chrono::minutes(5);
  std::chrono::nanoseconds max_wait = std::chrono::minutes(10);
  std::chrono::nanoseconds late_window = std::chrono::hours(24);
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(5);
  // After each accepted message, how long the mailbox is asked every 25 ms
  // instead of waiting for news in IDLE, which a server may hold back
  // (Dovecot: half a second). Zero: never.
  std::chrono::nanoseconds follow_up = std::chrono::seconds(2);
  bool cleanup = true;
  // The delay histogram's bucket bounds in seconds, ascending.
  std::vector<double> buckets;
};

std::vector<double> DefaultDelayBuckets();

struct RouteSettings {
  std::vector<Route> routes;  // in name order
};

// Reads the `routes:` map of the module file text `yaml_text`, whose modules
// are `modules` (as ParseConfig and ResolveConfig left them: a route takes
// over its module's settings). No `routes` key: no routes. When `warnings`
// is given, the keys of a route or its mailbox that no reader knows are
// appended to it.
Result<RouteSettings> ParseRoutes(const std::string& yaml_text, const Config& modules,
                                  std::vector<Warning>* warnings = nullptr);

// The second step, after ParseRoutes: reads each mailbox's password file and
// makes the client context its tls_config needs of its own
// (NeedsOwnClientContext) with `make_context`. Failures are reported as
// ResolveConfig reports them, in file order.
Status ResolveRoutes(RouteSettings& routes, const ClientContextMaker& make_context);

}  // namespace mailgauge::config
