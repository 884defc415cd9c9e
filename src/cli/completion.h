// Shell completion: the completions of a partly typed command line, and the
// bash and zsh scripts that ask the program for them.
//
// The scripts run `<program> --completion-bash <words up to the cursor>` and
// offer the lines it prints. Only the program knows its options, so the
// scripts stay the same when options change.
//
// Thread safety: Complete reads directories; the rest are pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailgauge::cli::detail {

// Completions of the last of `words` (the word under the cursor, possibly
// empty), given the words before it, one full word each, sorted:
// - after an option that takes a value, the value: file and directory names
//   (directories end in "/") for --config.file, nothing for the others; a
//   value attached with "=" is completed with its "--name=" in front;
// - otherwise, for an empty word or one starting with "-", the visible long
//   options starting with it, and the "--no-" forms of the switches once the
//   word starts with "--n";
// - nothing after "--" or for any other word: the program takes no
//   positional arguments.
std::vector<std::string> Complete(const std::vector<std::string>& words);

// Scripts that install completion for `program` in bash and zsh; load them
// with `source <(program --completion-script-bash)` (or -zsh).
std::string BashCompletionScript(std::string_view program);
std::string ZshCompletionScript(std::string_view program);

}  // namespace mailgauge::cli::detail
