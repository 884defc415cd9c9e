// The table of command-line options: the one place that says which options
// exist, how they are written, what they hold and how the help shows them.
// Everything else in the parser (splitting, help, manual page, completion)
// reads this table, so an option is added or changed here only.
//
// Thread safety: the table is immutable after static initialisation.
#pragma once

#include <span>
#include <string_view>

namespace mailgauge::cli::detail {

enum class FlagKind { kSwitch, kText, kDuration, kNumber };

// Which field of Options a flag fills.
enum class FlagId {
  kHelp,
  kScrapeUri,
  kInsecure,
  kConfigFile,
  kRateLimitInterval,
  kRateLimitSize,
  kUseRatelimit,
  kHelpLong,
  kHelpMan,
  kCompletionBash,
  kCompletionScriptBash,
  kCompletionScriptZsh,
};

struct Flag {
  FlagId id;
  std::string_view name;        // long name without "--"
  char short_letter;            // '\0' when there is none
  FlagKind kind;
  std::string_view default_value;  // empty when there is none
  std::string_view help;
  bool hidden;                  // accepted, never listed in help or completion
};

// All flags, visible ones first in the order the help lists them.
std::span<const Flag> Flags();

// The flag with this long name, or nullptr.
const Flag* FindLong(std::string_view name);

// The flag with this short letter, or nullptr.
const Flag* FindShort(char letter);

inline bool TakesValue(const Flag& flag) { return flag.kind != FlagKind::kSwitch; }

}  // namespace mailgauge::cli::detail
