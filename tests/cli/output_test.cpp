/*
 * Tests the texts the program generates for other tools: the manual page, the completion word
 * lists and the shell completion scripts. Where it can, it hands them to the real tool through
 * RunCommand and judges the exit status and output; tests that need a tool which isn't installed
 * are skipped. Complete is first tested directly against a small directory tree, then again
 * through bash, which sources the generated script and calls the test driver program back.
 */
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/completion.h"
#include "cli/man_page.h"
#include "fixtures/temp_dir.h"
#include "run_parse.h"

namespace mailgauge::cli {
namespace {

struct CommandResult {
  // Stays -1 when the command couldn't be started or didn't exit normally, a value no real exit
  // status has.
  int status = -1;
  std::string output;
};

// Runs `command` with /bin/sh and returns its exit status and standard output.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // Only standard output goes through the pipe; standard error stays that of the test unless
  // `command` redirects it.
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  // pclose waits for the shell and returns a wait status, not an exit code, so the macros on the
  // next line unpack it. A shell ended by a signal has no exit code and gives -1.
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// `command -v` exits with 0 only when the shell can find the name.
bool HaveCommand(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null 2>&1").status == 0;
}

// Splits at line feeds and drops the one that ends the text, so "a\nb\n" and "a\nb" both give two
// lines. Empty lines in between are kept, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(ManPageTest, RendersWithManWithoutWarnings) {
  if (!HaveCommand("man")) GTEST_SKIP() << "man is not installed; manual page not rendered";
  mailgauge::testing::TempDir dir;
  const testing::ParseRun run = testing::RunParse({"--help-man"});
  ASSERT_EQ(run.status, 0);
  const std::string page = dir.Write("mailgauge.1", run.out);
  const std::string warnings = dir.File("warnings");
  // The width of 100 leaves room for the longer phrases searched for below, which a narrow page
  // could break across lines. `-P cat` replaces the pager, which could wait for a key, and `-l`
  // takes the page as a file path. Warnings go to their own file so they can be checked apart from
  // the page.
  const CommandResult rendered = RunCommand("MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings -P cat -l '" +
                                            page + "' 2>'" + warnings + "'");
  ASSERT_EQ(rendered.status, 0);
  std::ifstream warning_file(warnings);
  const std::string warning_text((std::istreambuf_iterator<char>(warning_file)), {});
  EXPECT_EQ(warning_text, "");
  for (const char* expected :
       {"NAME", "mailgauge - ", "SYNOPSIS", "-s, --scrape_uri=SCRAPE_URI", "Scrape URI",
        "--config.file=\"/etc/vesk-exporter/mailgauge.yaml\"", "--rate_limit_interval=1s",
        "--rate_limit_size=100", "--use_ratelimit", "use rate limit",
        "Show context-sensitive help (also try --help-long and --help-man)."}) {
    EXPECT_NE(rendered.output.find(expected), std::string::npos) << expected << "\n"
                                                                   << rendered.output;
  }
  EXPECT_EQ(rendered.output.find("completion"), std::string::npos);  // hidden options stay hidden
}

TEST(ManPageTest, OddProgramNamesAreEscaped) {
  // At the start of a line, a dot makes roff read a request, and a backslash starts an escape. The
  // name must therefore come out as text: "\&" shields the dot, "\e" prints the backslash and "\-"
  // the hyphen.
  const std::string page = detail::FormatManPage(".odd\\name-x");
  for (const std::string& line : Lines(page)) {
    if (line.rfind('.', 0) == 0) continue;  // requests
    EXPECT_NE(line[0], '.') << line;
  }
  EXPECT_NE(page.find("\\&.odd\\ename\\-x \\- "), std::string::npos) << page;
}

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("conf/a.yaml", "");
    dir_.Write("conf/ab.yml", "");
    // Offered only when the typed file name itself starts with a dot.
    dir_.Write("conf/.hidden", "");
    std::filesystem::create_directories(dir_.File("conf/adir"));
    conf_ = dir_.File("conf");
  }
  mailgauge::testing::TempDir dir_;
  std::string conf_;
};

TEST_F(CompletionTest, CompletesOptionsAndConfigFileNames) {
  using Words = std::vector<std::string>;
  // Complete must return exactly this list in this order; the hidden options are not in it.
  const Words all = {"--config.file", "--help", "--insecure", "--rate_limit_interval",
                     "--rate_limit_size", "--scrape_uri", "--use_ratelimit"};
  struct Case {
    Words words;
    Words want;
  };
  // The last word is the one being completed; those before it decide what it can be. After "--" it
  // is positional, and after -s or --rate_limit_size it is a value with nothing to suggest.
  // "--no-" offers only the on/off options. For --config.file, "a" matches the two YAML files and
  // the directory, which ends in "/" so that typing can go on inside it.
  const std::vector<Case> cases = {
      {{}, all},
      {{""}, all},
      {{"-"}, all},
      {{"--insecure", "--"}, all},
      {{"--us"}, {"--use_ratelimit"}},
      {{"--rate"}, {"--rate_limit_interval", "--rate_limit_size"}},
      {{"--help-"}, {}},
      {{"--no-"}, {"--no-help", "--no-insecure", "--no-use_ratelimit"}},
      {{"--no-i"}, {"--no-insecure"}},
      {{"--zzz"}, {}},
      {{"pos"}, {}},
      {{"--", ""}, {}},
      {{"-s", ""}, {}},
      {{"--rate_limit_size", "1"}, {}},
      {{"--config.file", conf_ + "/a"},
       {conf_ + "/a.yaml", conf_ + "/ab.yml", conf_ + "/adir/"}},
      {{"--config.file", conf_ + "/ab"}, {conf_ + "/ab.yml"}},
      {{"--config.file", conf_ + "/."}, {conf_ + "/.hidden"}},
      {{"--config.file", conf_ + "/nothing/"}, {}},
      {{"--config.file=" + conf_ + "/a."}, {"--config.file=" + conf_ + "/a.yaml"}},
      {{"--scrape_uri=x"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(detail::Complete(c.words), c.want);
  }
}

// Drives the generated bash script the way bash's programmable completion
// does: COMP_WORDS and COMP_CWORD set, then the function, then COMPREPLY.
class BashScriptTest : public CompletionTest {
 protected:
  void SetUp() override {
    // Must come first: it fills the directory and sets conf_, which Complete uses as its working
    // directory.
    CompletionTest::SetUp();
    // A skip in SetUp also keeps the test body from running, so script_ is never used while empty.
    if (!HaveCommand("bash")) GTEST_SKIP() << "bash is not installed";
    const testing::ParseRun run = testing::RunParse({"--completion-script-bash"}, CLI_DRIVER);
    ASSERT_EQ(run.status, 0);
    script_ = dir_.Write("completion.bash", run.out);
  }

  // `words` are COMP_WORDS after the program; the cursor is on the last one.
  std::vector<std::string> Complete(const std::vector<std::string>& words) {
    // With `bash -c`, the first argument after the command text is $0, here the script. The
    // driver's path is then $1 and words[0] is $2, hence the `i + 2` below. The braces are needed
    // from ${10} on. Everything is wrapped in single quotes, so neither paths nor words may
    // contain one.
    std::string command = "cd '" + conf_ + "' && bash --norc -c 'source \"$0\"; COMP_WORDS=(\"$1\"";
    for (std::size_t i = 0; i < words.size(); ++i) command += " \"${" + std::to_string(i + 2) + "}\"";
    // COMP_WORDS[0] is the program, so the index of the last word equals words.size().
    command += "); COMP_CWORD=" + std::to_string(words.size()) +
               "; _cli_driver_complete; printf \"%s\\n\" \"${COMPREPLY[@]}\"' '" + script_ +
               "' '" + std::string(CLI_DRIVER) + "'";
    for (const std::string& word : words) command += " '" + word + "'";
    const CommandResult result = RunCommand(command);
    EXPECT_EQ(result.status, 0);
    std::vector<std::string> reply = Lines(result.output);
    // With no words to print, printf still writes one line feed, which Lines turns into a single
    // empty string.
    if (reply == std::vector<std::string>{""}) reply.clear();  // printf of no words
    return reply;
  }

  std::string script_;
};

TEST_F(BashScriptTest, CompletionFunctionFillsCompReply) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(Complete({"--us"}), Words{"--use_ratelimit"});
  EXPECT_EQ(Complete({"--insecure", "--rate"}),
            (Words{"--rate_limit_interval", "--rate_limit_size"}));
  EXPECT_EQ(Complete({""}).size(), 7u);
  // Relative names work because the command first changes to conf_.
  EXPECT_EQ(Complete({"--config.file", "a"}), (Words{"a.yaml", "ab.yml", "adir/"}));
  // bash splits "--config.file=ab" into three words at "=", and replaces
  // only the text after the "=".
  EXPECT_EQ(Complete({"--config.file", "=", "ab"}), Words{"ab.yml"});
  // The cursor is on the "=" itself, so the value is still empty and each name that isn't hidden
  // is offered.
  EXPECT_EQ(Complete({"--config.file", "="}), (Words{"a.yaml", "ab.yml", "adir/"}));
  EXPECT_EQ(Complete({"extra"}), Words{});
}

TEST(ZshScriptTest, IsValidZsh) {
  if (!HaveCommand("zsh")) GTEST_SKIP() << "zsh is not installed; script syntax not checked";
  mailgauge::testing::TempDir dir;
  const std::string script =
      dir.Write("completion.zsh", detail::ZshCompletionScript("mailgauge"));
  // With `-n`, zsh reads the script without running it, so only its syntax is checked.
  EXPECT_EQ(RunCommand("zsh -n '" + script + "'").status, 0);
}

}  // namespace
}  // namespace mailgauge::cli
