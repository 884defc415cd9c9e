/*
 * Keeps the options in one constant array and finds them by linear search. The pointers and the
 * span handed out refer to that array, so they stay valid for the life of the program and callers
 * never free them.
 */
#include "cli/flag_table.h"

#include <array>

namespace mailgauge::cli::detail {
namespace {

// Row order is the order of the help and the manual page. Defaults are text even for durations and
// numbers, and the array size follows from the rows.
constexpr std::array kFlags = {
    Flag{FlagId::kHelp, "help", '\0', FlagKind::kSwitch, "",
         "Show context-sensitive help (also try --help-long and --help-man).", false},
    Flag{FlagId::kScrapeUri, "scrape_uri", 's', FlagKind::kText, "", "Scrape URI", false},
    Flag{FlagId::kInsecure, "insecure", '\0', FlagKind::kSwitch, "",
         "Ignore server certificate if using https, Default: false.", false},
    Flag{FlagId::kConfigFile, "config.file", '\0', FlagKind::kText,
         "/etc/vesk-exporter/mailgauge.yaml", "mailgauge configuration file.", false},
    Flag{FlagId::kRateLimitInterval, "rate_limit_interval", '\0', FlagKind::kDuration, "1s",
         "rate limit interval", false},
    Flag{FlagId::kRateLimitSize, "rate_limit_size", '\0', FlagKind::kNumber, "100",
         "rate limit size", false},
    Flag{FlagId::kUseRatelimit, "use_ratelimit", '\0', FlagKind::kSwitch, "", "use rate limit",
         false},
    Flag{FlagId::kHelpLong, "help-long", '\0', FlagKind::kSwitch, "", "", true},
    Flag{FlagId::kHelpMan, "help-man", '\0', FlagKind::kSwitch, "", "", true},
    Flag{FlagId::kCompletionBash, "completion-bash", '\0', FlagKind::kSwitch, "",
         "", true},
    Flag{FlagId::kCompletionScriptBash, "completion-script-bash", '\0', FlagKind::kSwitch, "",
         "", true},
    Flag{FlagId::kCompletionScriptZsh, "completion-script-zsh", '\0', FlagKind::kSwitch, "",
         "", true},
};

}  // namespace

std::span<const Flag> Flags() { return kFlags; }

// Matches the exact name, case included; "no-insecure" finds nothing, so a caller must strip "no-"
// first.
const Flag* FindLong(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

const Flag* FindShort(char letter) {
  // '\0' marks a row without a short letter, so without this test it would match --help.
  if (letter == '\0') return nullptr;
  for (const Flag& flag : kFlags) {
    if (flag.short_letter == letter) return &flag;
  }
  return nullptr;
}

}  // namespace mailgauge::cli::detail
