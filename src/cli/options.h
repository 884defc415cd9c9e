// The command line: seven options, parsed once by the server's set-up.
//
// Parse() prints help, completions and errors itself and tells the caller to
// end the process with a status; it never calls exit(), so it can be tested.
// Accepted syntax: long options as "--name value" or "--name=value", the
// short form "-s value" or "-svalue" of --scrape_uri, switches as "--name"
// and "--no-name", "--" ending the options, and "@file" replaced by the
// file's lines (one argument per line, lines starting with "#" skipped).
//
// Thread safety: Parse reads the environment (COLUMNS) and, for "@file"
// arguments and file name completion, the file system; otherwise it touches
// no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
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
//
// Order of checks: an error in splitting the arguments (unknown option,
// missing value, positional argument, unreadable "@" file) is reported first,
// even with --help; then the hidden output options (--help-long, --help-man,
// --completion-bash, --completion-script-bash, --completion-script-zsh) and
// then --help write their output (status 0); then the first bad value or
// repeated option is reported (status 1). An error is one line on `err`:
// "<program name>: error: <message>, try --help". When `args` contain
// "--completion-bash" before any "--", the words after it are a half-typed
// command line: their completions are written, whatever else they contain.
ParseOutcome Parse(const std::string& program, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err, int screen_width_hint);

// The program name shown in help and errors: the last element of `program`
// ("/usr/bin/mailgauge" gives "mailgauge").
std::string ProgramName(std::string_view program);

}  // namespace mailgauge::cli
