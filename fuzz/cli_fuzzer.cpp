// The command-line parser over any argument list. Properties: it never ends
// the process itself; it either lets the program go on and writes nothing,
// or ends it with 0 after writing help or completions, or with 1 after
// writing exactly one error line.
//
// Input: one byte of screen width, then the arguments separated by NUL
// bytes (argv cannot hold one). The run takes place in a directory of its
// own that holds two argument files, "args" and "loop" (which names itself);
// an "@" argument naming any other path is pointed at "args", so the fuzzer
// never reads the machine's files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char directory[] = "/tmp/mailgauge-cli-fuzz-XXXXXX";
  if (mkdtemp(directory) == nullptr || chdir(directory) != 0) std::abort();
  std::ofstream("args") << "# a comment\n--config.file\nmodules.yaml\n--web.rate-limit=5\n";
  std::ofstream("loop") << "@loop\n";
  unsetenv("COLUMNS");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int width = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> args;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    std::string arg(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (arg.starts_with('@') && arg != "@args" && arg != "@loop" && arg != "@") arg = "@args";
    args.push_back(std::move(arg));
  }

  std::ostringstream out, err;
  const mailgauge::cli::ParseOutcome outcome = mailgauge::cli::Parse("/usr/bin/mailgauge", args, out, err, width);
  const std::string out_text = out.str(), err_text = err.str();
  if (!outcome.exit_status) {
    FUZZ_CHECK(out_text.empty() && err_text.empty());
  } else if (*outcome.exit_status == 1) {
    FUZZ_CHECK(out_text.empty());
    FUZZ_CHECK(err_text.starts_with("mailgauge: error: "));
    FUZZ_CHECK(err_text.ends_with(", try --help\n"));
  } else {
    FUZZ_CHECK(*outcome.exit_status == 0);
  }
  return 0;
}
