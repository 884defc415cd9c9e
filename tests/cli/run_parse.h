// Runs the parser on an argument list and keeps everything it produced.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/options.h"

namespace mailgauge::cli::testing {

struct ParseRun {
  int status = -1;  // -1: the parser let the program go on
  std::string out;
  std::string err;
  Options options;
};

inline ParseRun RunParse(const std::vector<std::string>& args,
                         const std::string& program = "/usr/local/bin/mailgauge",
                         int width_hint = 0) {
  std::ostringstream out;
  std::ostringstream err;
  ParseOutcome outcome = Parse(program, args, out, err, width_hint);
  return {outcome.exit_status.value_or(-1), out.str(), err.str(), outcome.options};
}

// The error line the parser writes for `message`.
inline std::string ErrorLine(const std::string& message) {
  return "mailgauge: error: " + message + ", try --help\n";
}

}  // namespace mailgauge::cli::testing
