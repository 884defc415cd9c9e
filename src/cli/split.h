// Splitting the command line into the options it gives, left to right, with
// "@file" arguments replaced by the lines of the file.
//
// Splitting only recognises options and collects their raw values; turning a
// value into a duration or number happens later, so that a bad value does not
// hide --help.
//
// Thread safety: a pure function apart from reading "@" files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/flag_table.h"
#include "util/status.h"

namespace mailgauge::cli::detail {

// One option occurrence on the command line.
struct GivenFlag {
  const Flag* flag = nullptr;
  std::string value;     // empty for switches
  bool negated = false;  // a switch written as --no-<name>
};

// Limits that keep a hostile or mistaken "@" file (one naming itself, or a
// device that never ends) from hanging the process or exhausting memory.
inline constexpr int kMaxArgumentFileDepth = 16;
inline constexpr std::size_t kMaxArgumentFileBytes = 8u << 20;  // over all files

// Splits `args` (the arguments after the program path). Fails with the first
// splitting error from the left: an unknown option, a missing value, a
// positional argument (including a value attached to a switch) or an "@"
// file that cannot be opened or read. Messages are the parser's own texts.
Result<std::vector<GivenFlag>> SplitArguments(const std::vector<std::string>& args);

}  // namespace mailgauge::cli::detail
