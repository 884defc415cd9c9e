/*
 * Turns the program's arguments into an Options record, or writes the requested output or an error
 * and leaves an exit status for the caller. Parse first looks for a completion request, then lets
 * SplitArguments recognise the options, stores the table's defaults and puts the given values over
 * them through Store. Switches that only ask for output are gathered in OutputRequests and
 * answered after the whole line has been stored. Conversion errors are held back meanwhile, so a
 * request for help still wins over a bad value.
 */
#include "cli/options.h"

#include <optional>
#include <ostream>
#include <set>

#include "cli/completion.h"
#include "cli/flag_table.h"
#include "cli/help.h"
#include "cli/man_page.h"
#include "cli/number.h"
#include "cli/split.h"
#include "config/duration.h"

namespace mailgauge::cli {
namespace {

using detail::Flag;
using detail::FlagId;

// Switches that only ask for output; they never reach Options.
struct OutputRequests {
  bool help_long = false;
  bool help_man = false;
  bool completion_bash = false;
  bool completion_script_bash = false;
  bool completion_script_zsh = false;
};

// Converts `value` for `flag` and stores it. Errors are the conversion's own
// texts.
Status Store(const Flag& flag, const std::string& value, bool on, Options& options,
             OutputRequests& requests) {
  // Options with a value use `value` and ignore `on`; switches do the reverse. A failed conversion
  // returns before the assignment, so the field keeps what it held.
  switch (flag.id) {
    case FlagId::kHelp: options.help = on; break;
    case FlagId::kScrapeUri: options.scrape_uri = value; break;
    case FlagId::kInsecure: options.insecure = on; break;
    case FlagId::kConfigFile: options.config_file = value; break;
    case FlagId::kRateLimitInterval: {
      Result<std::chrono::nanoseconds> interval = config::ParseDuration(value);
      if (!interval.ok()) return interval.status();
      options.rate_limit_interval = *interval;
      break;
    }
    case FlagId::kRateLimitSize: {
      Result<std::int64_t> size = detail::ParseTruncatedNumber(value);
      if (!size.ok()) return size.status();
      options.rate_limit_size = *size;
      break;
    }
    case FlagId::kUseRatelimit: options.use_ratelimit = on; break;
    case FlagId::kHelpLong: requests.help_long = on; break;
    case FlagId::kHelpMan: requests.help_man = on; break;
    case FlagId::kCompletionBash: requests.completion_bash = on; break;
    case FlagId::kCompletionScriptBash: requests.completion_script_bash = on; break;
    case FlagId::kCompletionScriptZsh: requests.completion_script_zsh = on; break;
  }
  return Status::Ok();
}

void WriteLines(std::ostream& out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) out << line << '\n';
}

// Takes the outcome by value; callers move theirs in and return the result at once, since the
// moved-from one is no longer meaningful.
ParseOutcome Finish(ParseOutcome outcome, int status) {
  outcome.exit_status = status;
  return outcome;
}

}  // namespace

// Trailing slashes are dropped first, so "/usr/bin/mailgauge/" still gives "mailgauge". One
// character is always kept, which makes "///" end as "/"; an empty path gives ".".
std::string ProgramName(std::string_view program) {
  while (program.size() > 1 && program.back() == '/') program.remove_suffix(1);
  if (program.empty()) return ".";
  if (program == "/") return "/";
  const std::size_t slash = program.rfind('/');
  return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

ParseOutcome Parse(const std::string& program, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err, int screen_width_hint) {
  const std::string name = ProgramName(program);
  ParseOutcome outcome;

  // A completion request carries a half-typed command line: it is answered
  // before, and instead of, the normal checks.
  for (auto it = args.begin(); it != args.end() && *it != "--"; ++it) {
    // Only the raw arguments are compared here; "@" files are not expanded yet, so a
    // "--completion-bash" inside one goes through the normal path below.
    if (*it == "--completion-bash") {
      WriteLines(out, detail::Complete(std::vector<std::string>(it + 1, args.end())));
      return Finish(std::move(outcome), 0);
    }
  }

  // Moves `outcome` out, which also empties what `options` refers to, so a call must be the last
  // thing Parse does.
  const auto fail = [&](const std::string& message) {
    err << name << ": error: " << message << ", try --help\n";
    return Finish(std::move(outcome), 1);
  };

  Result<std::vector<detail::GivenFlag>> given = detail::SplitArguments(args);
  if (!given.ok()) return fail(given.status().message());

  Options& options = outcome.options;
  OutputRequests requests;
  for (const Flag& flag : detail::Flags()) {
    // An option without a default keeps the initial value its field has in Options.
    if (flag.default_value.empty()) continue;
    // The table's defaults are valid by construction.
    (void)Store(flag, std::string(flag.default_value), false, options, requests);
  }

  // Every value is converted in the order given; the first error waits until
  // the output options and --help have had their turn.
  std::optional<std::string> deferred_error;
  // Keyed by id, so "--insecure --no-insecure" counts as a repeat although the spellings differ.
  std::set<FlagId> seen;
  for (const detail::GivenFlag& item : *given) {
    if (!seen.insert(item.flag->id).second && !deferred_error) {
      deferred_error = "flag '" + std::string(item.flag->name) + "' cannot be repeated";
    }
    // A repeated option is stored too and the last one wins: with "--help --no-help" no help is
    // printed and the repeat is reported.
    Status status = Store(*item.flag, item.value, !item.negated, options, requests);
    if (!status.ok() && !deferred_error) deferred_error = status.message();
  }

  // The order of these tests decides, not the order on the command line: "--help-man --help-long"
  // prints the long help only.
  if (requests.help_long) {
    out << detail::FormatHelp(name, detail::ScreenWidth(screen_width_hint));
    return Finish(std::move(outcome), 0);
  }
  if (requests.help_man) {
    out << detail::FormatManPage(name);
    return Finish(std::move(outcome), 0);
  }
  if (requests.completion_bash) {
    // No half-typed words are known on this path, so the completions are those of an empty command
    // line.
    WriteLines(out, detail::Complete({}));
    return Finish(std::move(outcome), 0);
  }
  if (requests.completion_script_bash) {
    out << detail::BashCompletionScript(name);
    return Finish(std::move(outcome), 0);
  }
  if (requests.completion_script_zsh) {
    out << detail::ZshCompletionScript(name);
    return Finish(std::move(outcome), 0);
  }
  if (options.help) {
    err << detail::FormatHelp(name, detail::ScreenWidth(screen_width_hint));
    return Finish(std::move(outcome), 0);
  }
  if (deferred_error) return fail(*deferred_error);
  // `exit_status` stays unset, which tells the caller to carry on with these options.
  return outcome;
}

}  // namespace mailgauge::cli
