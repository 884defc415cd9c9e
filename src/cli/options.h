// The command line: seven options, parsed once by the server's set-up.
//
// Parse() prints help, completions and errors itself and tells the caller to
// end the process with a status; it never calls exit(), so it can be tested.
#pragma once

#include <chrono>
#include <iosfwd>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mailgauge::cli {

struct Options {
  bool help = false;
  std::string scrape_uri;
  bool insecure = false;
  std::string config_file;  // default "/etc/vesk-exporter/mailgauge.yaml"
  std::chrono::nanoseconds rate_limit_interval{0};  // default 1s
  std::int64_t rate_limit_size = 0;                 // default 100
  bool use_ratelimit = false;
};

struct ParseOutcome {
  Options options;
  // Set when the process must end now (help or completion output: 0; an
  // error: 1); the output has already been written.
  std::optional<int> exit_status;
};

// `program` is the path the program was started by (argv[0]); `args` are the
// arguments after it. Help goes to `err`, completions and the man page to
// `out`, errors to `err`. `screen_width_hint` is the terminal width of
// standard error when it is one, 0 otherwise (COLUMNS is read here).
ParseOutcome Parse(const std::string& program, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err, int screen_width_hint);

}  // namespace mailgauge::cli
