// The parser as a program, for tests that need a real executable (the shell
// completion scripts call it back).
#include <iostream>
#include <string>
#include <vector>

#include "cli/options.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const mailgauge::cli::ParseOutcome outcome =
      mailgauge::cli::Parse(argv[0], args, std::cout, std::cerr, 0);
  return outcome.exit_status.value_or(0);
}
