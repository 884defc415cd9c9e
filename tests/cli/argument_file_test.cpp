/*
 * Tests how the command line parser expands "@file" arguments into more arguments. Each test
 * passes paths to RunParse with a leading "@", mostly of files it has just written to the
 * fixture's temporary directory, and compares the status, the options or the error text that comes
 * back. The first two tests cover what a readable file may contain; the others cover failures and
 * the way file names appear in messages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "run_parse.h"

namespace mailgauge::cli {
namespace {

using namespace std::chrono_literals;
using testing::ErrorLine;
using testing::RunParse;

class ArgumentFileTest : public ::testing::Test {
 protected:
  mailgauge::testing::TempDir dir_;
};

TEST_F(ArgumentFileTest, LinesBecomeArgumentsAndAreSplitAgain) {
  // Option and value sit on separate lines, so they arrive as two arguments: --rate_limit_size,
  // then 2.9, which is cut to 2.
  const std::string inner = dir_.Write("inner", "--rate_limit_size\n2.9\n");
  const std::string args = dir_.Write(
      "args",
      "# a comment line is skipped\n"
      "--insecure\n"
      "-s\n"
      "http://host:9 with blanks\n"
      "@" + inner + "\n"
      "#--use_ratelimit\n"
      "--rate_limit_interval=2s\r\n");  // CRLF line ends read the same
  const testing::ParseRun run = RunParse({"@" + args, "--config.file", "/c.yaml"});
  ASSERT_EQ(run.status, -1) << run.err;
  EXPECT_TRUE(run.options.insecure);
  // Blanks don't split a line: the whole line after "-s" is its value.
  EXPECT_EQ(run.options.scrape_uri, "http://host:9 with blanks");
  EXPECT_EQ(run.options.rate_limit_size, 2);
  EXPECT_EQ(run.options.rate_limit_interval, 2s);
  EXPECT_EQ(run.options.config_file, "/c.yaml");
  // The line that would set this starts with "#", so it is skipped and the default stays.
  EXPECT_FALSE(run.options.use_ratelimit);
}

TEST_F(ArgumentFileTest, FileCanSupplyTheValueOfTheOptionBeforeIt) {
  const std::string value = dir_.Write("value", "/etc/other.yaml");  // no final line feed
  // Files are expanded before options look for their values, so the file's one line lands where
  // --config.file expects its argument.
  const testing::ParseRun run = RunParse({"--config.file", "@" + value});
  ASSERT_EQ(run.status, -1) << run.err;
  EXPECT_EQ(run.options.config_file, "/etc/other.yaml");

  // An empty file supplies nothing, so the value is still missing.
  const std::string empty = dir_.Write("empty", "");
  EXPECT_EQ(RunParse({"--config.file", "@" + empty}).err,
            ErrorLine("expected argument for flag '--config.file'"));
}

TEST_F(ArgumentFileTest, Errors) {
  const std::string missing = dir_.File("missing file");
  // The file names itself, so expanding it would go on without end; the nesting limit is what
  // stops it.
  const std::string self = dir_.Write("self", "--insecure\n@" + dir_.File("self"));
  const std::string blank_line = dir_.Write("blank", "--insecure\n\n");
  const std::string with_bogus = dir_.Write("bogus", "--help\n--bogus\n");
  // The explicit length keeps the NUL, where the literal would otherwise be cut short: 10
  // characters of --insecure, a line feed, the NUL and a line feed make 13.
  const std::string with_nul = dir_.Write("nul", std::string("--insecure\n\0\n", 13));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"@" + missing},
       "failed to open arguments file \"" + missing + "\": No such file or directory"},
      {{"@" + dir_.path()},
       "failed to read arguments from \"" + dir_.path() + "\": Is a directory"},
      {{"--help", "@" + missing},
       "failed to open arguments file \"" + missing + "\": No such file or directory"},
      {{"@" + self}, "failed to read arguments from \"" + self +
                         "\": argument files nested more than 16 deep"},
      {{"@/dev/zero"},
       "failed to read arguments from \"/dev/zero\": argument files larger than 8 MiB in total"},
      {{"@" + with_nul}, "failed to read arguments from \"" + with_nul +
                             "\": file contains a NUL byte"},
      // Each line is one argument, so a blank line is an empty positional one.
      {{"@" + blank_line}, "unexpected "},
      // Splitting errors from a file win over --help from the same file.
      {{"@" + with_bogus}, "unknown long flag '--bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const testing::ParseRun run = RunParse(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, ErrorLine(c.message));
  }
}

TEST_F(ArgumentFileTest, FileNameInMessagesIsQuotedAndEscaped) {
  // The name holds a quote, a backslash, a tab, a line feed and a byte that isn't valid UTF-8.
  // Each comes out as an escape, which also keeps the message on one line.
  EXPECT_EQ(RunParse({"@/no\"such\\dir/\tx\n\xff"}).err,
            ErrorLine("failed to open arguments file \"/no\\\"such\\\\dir/\\tx\\n\\xff\": "
                      "No such file or directory"));
}

}  // namespace
}  // namespace mailgauge::cli
