/*
 * Tests the parser from argument list to result: options set, error line, help text or generated
 * output. Most tests are tables run through RunParse, which returns the status, both output
 * streams and the options; status -1 means the program may go on. Together they fix an order of
 * precedence: splitting errors come first, then requests for output, then bad values and repeated
 * flags. Help layout also depends on the COLUMNS environment variable, so tests of the layout set
 * it first and the fixture clears it around each test.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/options.h"
#include "config/duration.h"
#include "fixtures/help_text.h"
#include "run_parse.h"

namespace mailgauge::cli {
namespace {

using namespace std::chrono_literals;
using ::mailgauge::testing::kHelpAt120Columns;
using testing::ErrorLine;
using testing::RunParse;

// Help layout depends on COLUMNS; every test here starts without it.
class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("COLUMNS"); }
  // The environment belongs to the whole process, so a value left here would reach tests outside
  // this fixture too.
  void TearDown() override { unsetenv("COLUMNS"); }
};

// The expected defaults, written out here rather than taken from the parser, so that a changed
// default fails the tests. Fields not set here keep the initial values of Options.
Options Defaults() {
  Options options;
  options.config_file = "/etc/vesk-exporter/mailgauge.yaml";
  options.rate_limit_interval = 1s;
  options.rate_limit_size = 100;
  return options;
}

// Compares field by field, so that a failure names the option that differs. A new option needs a
// line here, or the tests won't notice its value.
void ExpectSameOptions(const Options& want, const Options& got) {
  EXPECT_EQ(want.help, got.help);
  EXPECT_EQ(want.scrape_uri, got.scrape_uri);
  EXPECT_EQ(want.insecure, got.insecure);
  EXPECT_EQ(want.config_file, got.config_file);
  // Compares plain tick counts, which print as numbers when the check fails.
  EXPECT_EQ(want.rate_limit_interval.count(), got.rate_limit_interval.count());
  EXPECT_EQ(want.rate_limit_size, got.rate_limit_size);
  EXPECT_EQ(want.use_ratelimit, got.use_ratelimit);
}

struct ValidCase {
  std::vector<std::string> args;
  // Changes the defaults into the options expected for `args`. A plain function pointer is enough
  // because the lambdas in the table capture nothing.
  void (*adjust)(Options&);
};

TEST_F(ParseTest, ValidCommandLinesSetOptionsAndDefaults) {
  // A short option takes the rest of its argument as it stands, so "-s=x" gives "=x", while a long
  // one is split at the first "=", so "--scrape_uri=a=b" gives "a=b". An empty value counts as a
  // value. "--config.file=@x" keeps its "@", since only an argument that starts with "@" names a
  // file.
  const std::vector<ValidCase> cases = {
      {{}, [](Options&) {}},
      {{"--"}, [](Options&) {}},
      {{"-s", "http://a"}, [](Options& o) { o.scrape_uri = "http://a"; }},
      {{"-shttp://a"}, [](Options& o) { o.scrape_uri = "http://a"; }},
      {{"-s=x"}, [](Options& o) { o.scrape_uri = "=x"; }},
      {{"--scrape_uri=a=b"}, [](Options& o) { o.scrape_uri = "a=b"; }},
      {{"--scrape_uri", ""}, [](Options& o) { o.scrape_uri = ""; }},
      {{"--scrape_uri="}, [](Options& o) { o.scrape_uri = ""; }},
      {{"--config.file", "/tmp/m.yaml"}, [](Options& o) { o.config_file = "/tmp/m.yaml"; }},
      {{"--config.file=@x"}, [](Options& o) { o.config_file = "@x"; }},
      {{"--insecure", "--use_ratelimit"},
       [](Options& o) { o.insecure = o.use_ratelimit = true; }},
      {{"--no-use_ratelimit"}, [](Options&) {}},
      {{"--no-insecure"}, [](Options&) {}},
      {{"--rate_limit_interval=1m30s"}, [](Options& o) { o.rate_limit_interval = 90s; }},
      {{"--rate_limit_interval", "500ms"}, [](Options& o) { o.rate_limit_interval = 500ms; }},
      {{"--rate_limit_interval=3\u00b5s"}, [](Options& o) { o.rate_limit_interval = 3us; }},
      {{"--rate_limit_interval=0"}, [](Options& o) { o.rate_limit_interval = 0s; }},
      {{"--rate_limit_size=2.9"}, [](Options& o) { o.rate_limit_size = 2; }},
      {{"--rate_limit_size", "1e3"}, [](Options& o) { o.rate_limit_size = 1000; }},
      {{"--rate_limit_size=-2.9"}, [](Options& o) { o.rate_limit_size = -2; }},
      {{"--rate_limit_size=0"}, [](Options& o) { o.rate_limit_size = 0; }},
      {{"--use_ratelimit", "--rate_limit_size=5", "--rate_limit_interval=2s", "-s", "u",
        "--config.file=c", "--insecure"},
       [](Options& o) {
         o.use_ratelimit = o.insecure = true;
         o.rate_limit_size = 5;
         o.rate_limit_interval = 2s;
         o.scrape_uri = "u";
         o.config_file = "c";
       }},
  };
  for (const ValidCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::ParseRun run = RunParse(c.args);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Starts from fresh defaults for each case, so an option that changes without being asked to
    // also fails the comparison.
    Options want = Defaults();
    c.adjust(want);
    ExpectSameOptions(want, run.options);
  }
}

// `message` is only the middle of the line; ErrorLine adds the program name and the hint to try
// --help.
struct ErrorCase {
  std::vector<std::string> args;
  std::string message;
};

TEST_F(ParseTest, ErrorsEndWithStatusOneAndOneLine) {
  // Taken from ParseDuration itself, so the table checks that its message is passed on unchanged
  // without repeating the wording here.
  const std::string bad_duration = config::ParseDuration("7d").status().message();
  // An empty message would mean that "7d" was accepted or gave no reason, and the case that uses
  // it would prove nothing.
  ASSERT_FALSE(bad_duration.empty());
  // On/off options take no value, so in "--use_ratelimit=false" the text after "=" is left over as
  // an unexpected argument. The "no-" form exists only for them and can't be doubled. A value
  // given as a separate argument may not start with "-", not even "-" alone. Both forms of an
  // option count as the same flag, as do its short and long names, when repeats are looked for.
  // After "--" nothing is an option, and "@" no longer names a file.
  const std::vector<ErrorCase> cases = {
      {{"-h"}, "unknown short flag '-h'"},
      {{"-c", "/etc/m.yaml"}, "unknown short flag '-c'"},
      {{"-"}, "unknown short flag '-'"},
      {{"-\u00e9"}, "unknown short flag '-\u00e9'"},
      {{"--config", "/etc/m.yaml"}, "unknown long flag '--config'"},
      {{"--config=/etc/m.yaml"}, "unknown long flag '--config'"},
      {{"--no-config.file"}, "unknown long flag '--no-config.file'"},
      {{"--no-no-insecure"}, "unknown long flag '--no-no-insecure'"},
      {{"---insecure"}, "unknown long flag '---insecure'"},
      {{"--=x"}, "unknown long flag '--'"},
      {{"--HELP"}, "unknown long flag '--HELP'"},
      {{"--insecure", "--insecure"}, "flag 'insecure' cannot be repeated"},
      {{"--insecure", "--no-insecure"}, "flag 'insecure' cannot be repeated"},
      {{"-s", "a", "--scrape_uri=b"}, "flag 'scrape_uri' cannot be repeated"},
      {{"--use_ratelimit=false"}, "unexpected false"},
      {{"--no-use_ratelimit=x"}, "unexpected x"},
      {{"--use_ratelimit="}, "unexpected "},
      {{"extra"}, "unexpected extra"},
      {{""}, "unexpected "},
      {{"--", "--insecure"}, "unexpected --insecure"},
      {{"--", "@/nonexistent"}, "unexpected @/nonexistent"},
      {{"--rate_limit_interval"}, "expected argument for flag '--rate_limit_interval'"},
      {{"--config.file", "--insecure"}, "expected argument for flag '--config.file'"},
      {{"--config.file", "-"}, "expected argument for flag '--config.file'"},
      {{"-s"}, "expected argument for flag '-s'"},
      {{"-s", "-x"}, "expected argument for flag '-s'"},
      {{"@"}, "expected @ file to expand arguments from"},
      {{"--rate_limit_interval=7d"}, bad_duration},
      {{"--rate_limit_size=many"},
       "invalid number \"many\": expected a decimal number such as 100"},
      {{"--rate_limit_size=1e19"}, "number \"1e19\" is out of range"},
      // Splitting errors come first, even before --help and output options.
      {{"--help", "--bogus"}, "unknown long flag '--bogus'"},
      {{"--help", "--use_ratelimit=yes"}, "unexpected yes"},
      {{"--help-man", "stray"}, "unexpected stray"},
      {{"--rate_limit_size=x", "--bogus"}, "unknown long flag '--bogus'"},
      // Otherwise the first of bad values and repeats, in the order given.
      {{"--rate_limit_size=x", "--insecure", "--insecure"},
       "invalid number \"x\": expected a decimal number such as 100"},
      {{"--insecure", "--insecure", "--rate_limit_size=x"}, "flag 'insecure' cannot be repeated"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::ParseRun run = RunParse(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, ErrorLine(c.message));
    // An error must leave standard output empty, so that a script reading it gets no partial text.
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ParseTest, ErrorNamesTheProgramByItsLastPathElement) {
  EXPECT_EQ(RunParse({"-h"}, "./build/bin/other").err,
            "other: error: unknown short flag '-h', try --help\n");
  EXPECT_EQ(RunParse({"-h"}, "mailgauge").err, ErrorLine("unknown short flag '-h'"));
  // A slash at the end is ignored, the root stays "/", and an empty path gives "." rather than an
  // empty name.
  EXPECT_EQ(ProgramName("/opt/x/"), "x");
  EXPECT_EQ(ProgramName("/"), "/");
  EXPECT_EQ(ProgramName(""), ".");
}

TEST_F(ParseTest, HelpGoesToStandardErrorWithStatusZero) {
  // Must match the width for which kHelpAt120Columns was laid out.
  setenv("COLUMNS", "120", 1);
  // --help wins over bad values and repeats, but not over splitting errors.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"},
           {"--rate_limit_size=x", "--help"},
           {"--help", "--insecure", "--insecure"},
           {"--help", "--help"},
           {"@/dev/null", "--help"}}) {
    // The last case reads /dev/null as an argument file, which adds no arguments and causes no
    // error.
    SCOPED_TRACE(::testing::PrintToString(args));
    const testing::ParseRun run = RunParse(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, kHelpAt120Columns);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(RunParse({"--help", "--no-help"}).status, 1);  // a repeat; help is off again
}

TEST_F(ParseTest, HelpWrapsToEightyColumns) {
  // At this width some descriptions no longer fit beside their options, so the checks below see
  // how they are wrapped.
  setenv("COLUMNS", "80", 1);
  const std::string help = RunParse({"--help"}).err;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < help.size();) {
    const std::size_t end = help.find('\n', start);
    lines.push_back(help.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& line : lines) EXPECT_LE(line.size(), 80u) << line;

  // Descriptions start after 32 columns, and the lines that continue them are indented just as
  // far.
  const std::string indent(32, ' ');
  ASSERT_GE(lines.size(), 7u);
  // The description breaks here because 32 columns plus the 37 of this text make 69, and a blank
  // with the 11 of "--help-long" would make 81.
  EXPECT_EQ(lines[3], "      --help                    Show context-sensitive help (also try");
  EXPECT_EQ(lines[4], indent + "--help-long and --help-man).");
  EXPECT_EQ(lines[5], "  -s, --scrape_uri=SCRAPE_URI   Scrape URI");
  EXPECT_EQ(lines[6], "      --insecure                Ignore server certificate if using https,");
  EXPECT_EQ(lines[7], indent + "Default: false.");
  // The option alone runs past column 32, so its description starts on the next line.
  EXPECT_EQ(lines[8], "      --config.file=\"/etc/vesk-exporter/mailgauge.yaml\"  ");
  EXPECT_EQ(lines[9], indent + "mailgauge configuration file.");
}

TEST_F(ParseTest, ScreenWidthComesFromColumnsThenHintThenDefault) {
  struct Case {
    const char* columns;  // nullptr: unset
    int hint;
    bool wraps_help;      // is --help's text (66 columns) wrapped?
  };
  // The help text needs 32 + 66 = 98 columns to stay on one line, so 100 and 120 don't wrap and 80
  // does. A COLUMNS value that is a number wins over the hint, even a wider one. "wide", "120x"
  // and an empty value aren't numbers and count as unset; with a hint of 0 the default then
  // applies, which is narrow enough to wrap.
  const std::vector<Case> cases = {
      {"120", 0, false}, {"120", 60, false}, {"80", 200, true}, {"+120", 0, false},
      {nullptr, 0, true}, {nullptr, 100, false}, {"wide", 100, false}, {"wide", 0, true},
      {"120x", 0, true}, {"", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.columns ? c.columns : "(unset)") + " hint " +
                 std::to_string(c.hint));
    // COLUMNS must be removed for a nullptr case, because the value from the case before is still
    // set.
    if (c.columns) setenv("COLUMNS", c.columns, 1);
    else unsetenv("COLUMNS");
    const std::string help = RunParse({"--help"}, "mailgauge", c.hint).err;
    // Finding the end of the sentence in one piece, with its line feed, means that it wasn't
    // wrapped.
    EXPECT_EQ(help.find("(also try --help-long and --help-man).\n") == std::string::npos,
              c.wraps_help);
  }
}

TEST_F(ParseTest, TinyOrNegativeWidthsStillGiveEveryWord) {
  // Zero and negative widths leave no room for descriptions, 33 leaves one column after the indent
  // of 32, and the last value is too large for 64 bits.
  for (const char* columns : {"0", "-5", "33", "99999999999999999999"}) {
    SCOPED_TRACE(columns);
    setenv("COLUMNS", columns, 1);
    const testing::ParseRun run = RunParse({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("Show"), std::string::npos);
    EXPECT_NE(run.err.find("--help-man)."), std::string::npos);
    // Even then the first word of a description stays on the line of its option, and words are not
    // cut.
    EXPECT_NE(run.err.find("      --use_ratelimit           use"), std::string::npos);
  }
}

TEST_F(ParseTest, HiddenOutputOptionsWriteToStandardOutput) {
  setenv("COLUMNS", "120", 1);
  // The bad value is not reported, because a request for output is answered before values are
  // judged. Unlike --help, --help-long writes to standard output.
  const testing::ParseRun long_help = RunParse({"--help-long", "--rate_limit_size=x"});
  EXPECT_EQ(long_help.status, 0);
  EXPECT_EQ(long_help.out, kHelpAt120Columns);
  EXPECT_EQ(long_help.err, "");

  // --help-man wins although --help comes first.
  const testing::ParseRun man = RunParse({"--help", "--help-man"});
  EXPECT_EQ(man.status, 0);
  // A search backwards from position 0 can match only there, so this checks that the page starts
  // with its title request.
  EXPECT_EQ(man.out.rfind(".TH ", 0), 0u);
  EXPECT_EQ(man.err, "");

  const testing::ParseRun bash = RunParse({"--completion-script-bash"});
  EXPECT_EQ(bash.status, 0);
  // The function name is built from the last element of the program path, here "mailgauge" from
  // /usr/local/bin/mailgauge.
  EXPECT_NE(bash.out.find("complete -F _mailgauge_complete 'mailgauge'\n"), std::string::npos);

  const testing::ParseRun zsh = RunParse({"--completion-script-zsh"});
  EXPECT_EQ(zsh.status, 0);
  EXPECT_NE(zsh.out.find("compdef _mailgauge_complete 'mailgauge'\n"), std::string::npos);

  // Hidden options are never offered in help or completion.
  const testing::ParseRun words = RunParse({"--completion-bash", "--help"});
  EXPECT_EQ(words.status, 0);
  EXPECT_EQ(words.out, "--help\n");

  // The negated form is accepted and asks for nothing, so the program goes on.
  EXPECT_EQ(RunParse({"--no-help-man"}).status, -1);
}

TEST_F(ParseTest, CompletionRequestToleratesHalfTypedWords) {
  // As an ordinary argument, --bogus would be a splitting error. After --completion-bash it is
  // just an earlier word, and only the last one, "--ra", is completed.
  const testing::ParseRun run = RunParse({"--insecure", "--completion-bash", "--bogus", "--ra"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "--rate_limit_interval\n--rate_limit_size\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace mailgauge::cli
