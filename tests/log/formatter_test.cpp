/*
 * Checks the exact text an entry turns into, by comparing whole output lines with literals.
 * MakeEntry builds entries at one fixed instant; they go through Formatter for the bracketed form
 * or through FormatStartupLine for the key=value and coloured forms. Output shows local time, so
 * the shared fixture sets the process time zone before a test and clears it afterwards. Tests that
 * need further zones call SetZone in their body and rely on the same cleanup.
 */
#include "log/formatter.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mailgauge::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2024-03-05 06:07:08.12 UTC.
const system_clock::time_point kWhen = sys_days{2024y / 3 / 5} + 6h + 7min + 8s + 120ms;

// Changing the variable is not enough on its own: tzset() makes the C library read it again. Both
// act on the whole process.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

class ZoneTest : public ::testing::Test {
 protected:
  // POSIX zone rules need no zone database: eight hours east of UTC, named CST.
  void SetUp() override { SetZone("CST-8"); }
  // This also clears zones set inside a test body, so none carries over into the next test.
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// The entry carries kWhen, which the CST-8 zone shows as 14:07:08.12. A test that needs another
// time overwrites the member afterwards.
Entry MakeEntry(Level level, std::string message, Fields fields = {}, std::optional<Caller> caller = {}) {
  return Entry{kWhen, level, std::move(message), std::move(fields), caller};
}

const Caller kCaller{"/src/mailgauge/src/server/healthz.cpp", 42};

struct LineCase {
  const char* name;
  Entry entry;
  std::string want;
};

using FormatterTest = ZoneTest;

// Each field is followed by one space, and one more space stands before the message. That gives
// two spaces after the last field, and two after the colon when there are no fields. Placeholders
// are replaced only in the layout, never in text that came from a message or a field.
TEST_F(FormatterTest, ProgramLineFormat) {
  // Eight hours later is 07:59:59 on 1 January 2024, so the expected text shows a time field being
  // converted to local time across a change of day and year.
  const system_clock::time_point field_time = sys_days{2023y / 12 / 31} + 23h + 59min + 59s;
  const std::vector<LineCase> cases = {
      {"no caller leaves two spaces after the colon", MakeEntry(Level::kInfo, "hello"),
       "[INFO] 2024-03-05T14:07:08.12+08:00  :  hello\n"},
      {"caller, no fields", MakeEntry(Level::kWarning, "hello", {}, kCaller),
       "[WARNING] 2024-03-05T14:07:08.12+08:00  [/src/mailgauge/src/server/healthz.cpp:42]:  hello\n"},
      {"text fields in order, error value left out",
       MakeEntry(Level::kError, "health check failed",
                 {{"method", std::string("GET")}, {"error", ErrorValue{"boom"}}, {"path", std::string("/healthz")}},
                 kCaller),
       "[ERROR] 2024-03-05T14:07:08.12+08:00  [/src/mailgauge/src/server/healthz.cpp:42]: method=GET "
       "path=/healthz  health check failed\n"},
      {"integer, boolean and time fields",
       MakeEntry(Level::kInfo, "m",
                 {{"n", std::int64_t{-7}}, {"ok", true}, {"no", false}, {"at", field_time}}),
       "[INFO] 2024-03-05T14:07:08.12+08:00  : n=-7 ok=true no=false at=2024-01-01 07:59:59 +0800 CST  m\n"},
      {"text field printed unquoted", MakeEntry(Level::kInfo, "m", {{"k", std::string("a b \"c\"")}}),
       "[INFO] 2024-03-05T14:07:08.12+08:00  : k=a b \"c\"  m\n"},
      {"placeholders inside the message stay",
       MakeEntry(Level::kInfo, "%levelname% %extends% %time% [%filename%:%lineno%] %message%", {}, kCaller),
       "[INFO] 2024-03-05T14:07:08.12+08:00  [/src/mailgauge/src/server/healthz.cpp:42]:  "
       "%levelname% %extends% %time% [%filename%:%lineno%] %message%\n"},
      {"placeholders inside the message stay without a caller",
       MakeEntry(Level::kInfo, "[%filename%:%lineno%] %extends%"),
       "[INFO] 2024-03-05T14:07:08.12+08:00  :  [%filename%:%lineno%] %extends%\n"},
      {"a field value can't capture the next field",
       MakeEntry(Level::kInfo, "m", {{"a", std::string("%extends%")}, {"b", std::int64_t{2}}}),
       "[INFO] 2024-03-05T14:07:08.12+08:00  : a=%extends% b=2  m\n"},
      {"trailing newline kept", MakeEntry(Level::kInfo, "two\n"),
       "[INFO] 2024-03-05T14:07:08.12+08:00  :  two\n\n"},
      {"Chinese text as is", MakeEntry(Level::kInfo, "加载配置文件成功：/etc/x.yaml"),
       "[INFO] 2024-03-05T14:07:08.12+08:00  :  加载配置文件成功：/etc/x.yaml\n"},
      {"empty message", MakeEntry(Level::kInfo, ""), "[INFO] 2024-03-05T14:07:08.12+08:00  :  \n"},
      {"nothing a terminal acts on, in the message or a field",
       MakeEntry(Level::kError, "bad key \x1b[2J\r\xff\nsecond line", {{"path", std::string("/\xe9\x1b")}}),
       "[ERROR] 2024-03-05T14:07:08.12+08:00  : path=/\\xe9\\x1b  bad key \\x1b[2J\\x0d\\xff\nsecond line\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(Formatter{}.Format(c.entry), c.want) << c.name;
  }
}

// The last two values lie outside the named levels, above and below, and must give a fixed word.
TEST_F(FormatterTest, LevelNames) {
  const std::vector<std::pair<Level, std::string>> cases = {
      {Level::kPanic, "PANIC"}, {Level::kFatal, "FATAL"}, {Level::kError, "ERROR"},
      {Level::kWarning, "WARNING"}, {Level::kInfo, "INFO"}, {Level::kDebug, "DEBUG"},
      {Level::kTrace, "TRACE"}, {static_cast<Level>(7), "UNKNOWN"}, {static_cast<Level>(-1), "UNKNOWN"},
  };
  for (const auto& [level, word] : cases) {
    EXPECT_EQ(Formatter{}.Format(MakeEntry(level, "m")), "[" + word + "] 2024-03-05T14:07:08.12+08:00  :  m\n")
        << word;
  }
}

// Trailing zeros of the fraction are dropped, and the point with them: 500 us gives ".0005" and a
// whole second gives nothing. A zero offset is written as Z. POSIX zone strings count hours west
// of UTC, so "EST5" is -05:00 and "IST-5:30" is +05:30.
TEST_F(FormatterTest, TimeLayout) {
  struct Case {
    const char* zone;
    system_clock::time_point when;
    std::string want;
  };
  // The last case lies before the epoch, at -0.75 s. Its second must be rounded down to -1 with
  // 250 ms left over; rounding toward zero would give second 0 and a negative fraction.
  const system_clock::time_point whole = sys_days{2024y / 3 / 5} + 6h + 7min + 8s;
  const std::vector<Case> cases = {
      {"CST-8", whole, "2024-03-05T14:07:08+08:00"},
      {"CST-8", whole + 1ns, "2024-03-05T14:07:08.000000001+08:00"},
      {"CST-8", whole + 999999999ns, "2024-03-05T14:07:08.999999999+08:00"},
      {"CST-8", whole + 500us, "2024-03-05T14:07:08.0005+08:00"},
      {"UTC0", whole, "2024-03-05T06:07:08Z"},
      {"EST5", whole, "2024-03-05T01:07:08-05:00"},
      {"IST-5:30", whole, "2024-03-05T11:37:08+05:30"},
      {"CST-8", sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 250ms, "1970-01-01T07:59:59.25+08:00"},
  };
  for (const Case& c : cases) {
    SetZone(c.zone);
    Entry entry = MakeEntry(Level::kInfo, "m");
    entry.time = c.when;
    EXPECT_EQ(Formatter{}.Format(entry), "[INFO] " + c.want + "  :  m\n") << c.zone << " " << c.want;
  }
}

TEST_F(FormatterTest, CustomLayouts) {
  // The first argument is the time layout, the second the line layout. The result has no newline
  // because this layout has none: nothing is added beyond it, and the space after "k=1" belongs to
  // the field.
  const Formatter custom{"%H:%M", "%levelname%|%time%|%filename%:%lineno%|%extends%|%message%"};
  EXPECT_EQ(custom.Format(MakeEntry(Level::kDebug, "m", {{"k", std::int64_t{1}}}, kCaller)),
            "DEBUG|14:07|/src/mailgauge/src/server/healthz.cpp:42|k=1 |m");
}

using StartupFormTest = ZoneTest;

// A message stays bare if it holds only ASCII letters, digits and the marks in the third case; a
// space, "=", ":" or a Chinese character brings quotes. An empty message drops the whole msg part.
// This form shows whole seconds, so the 120 ms of kWhen don't appear.
TEST_F(StartupFormTest, KeyValueQuoting) {
  struct Case {
    std::string message;
    std::string want_msg;  // the " msg=..." part, empty when omitted
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"hello", " msg=hello"},
      {"a-b.c/d^e_f+g@h09AZ", " msg=a-b.c/d^e_f+g@h09AZ"},
      {"hello world", " msg=\"hello world\""},
      {"a=b", " msg=\"a=b\""},
      {"x:y,z", " msg=\"x:y,z\""},
      {"say \"hi\" \\o/", " msg=\"say \\\"hi\\\" \\\\o/\""},
      {"line\n", " msg=\"line\\n\""},
      {"t\tr\rb\x01" "d\x7f", " msg=\"t\\tr\\rb\\x01d\\x7f\""},
      {"配置文件加载成功：ok", " msg=\"配置文件加载成功：ok\""},
      {"bad\xff", " msg=\"bad\\xff\""},
      {"nb\u00a0sp", " msg=\"nb\\u00a0sp\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStartupLine(MakeEntry(Level::kWarning, c.message), /*colored=*/false, 0),
              "time=\"2024-03-05T14:07:08+08:00\" level=warning" + c.want_msg + "\n")
        << c.message;
  }
  EXPECT_EQ(FormatStartupLine(MakeEntry(static_cast<Level>(9), "m"), false, 0),
            "time=\"2024-03-05T14:07:08+08:00\" level=unknown msg=m\n");
  SetZone("UTC0");
  EXPECT_EQ(FormatStartupLine(MakeEntry(Level::kInfo, "m"), false, 0), "time=\"2024-03-05T06:07:08Z\" level=info msg=m\n");
}

// The level is cut to four letters, and the seconds are padded to at least four digits but never
// cut, as 12345 shows. The message is filled up to 44 characters, then comes one more space:
// "hello" gets 39, while 44 or 50 characters get none. Escaping comes before padding: "k", "\x1b",
// "[2J" and "\x0d" make 12 visible characters, so 32 spaces follow.
TEST_F(StartupFormTest, ColoredLayout) {
  struct Case {
    Level level;
    std::string message;
    std::int64_t seconds;
    std::string want;
  };
  const std::string pad40(40, ' ');
  const std::vector<Case> cases = {
      {Level::kInfo, "hello", 42, "\x1b[36mINFO\x1b[0m[0042] hello" + std::string(39, ' ') + " \n"},
      {Level::kWarning, "abcd", 0, "\x1b[33mWARN\x1b[0m[0000] abcd" + pad40 + " \n"},
      {Level::kError, "abcd", 0, "\x1b[31mERRO\x1b[0m[0000] abcd" + pad40 + " \n"},
      {Level::kFatal, "abcd", 0, "\x1b[31mFATA\x1b[0m[0000] abcd" + pad40 + " \n"},
      {Level::kPanic, "abcd", 0, "\x1b[31mPANI\x1b[0m[0000] abcd" + pad40 + " \n"},
      {Level::kDebug, "abcd", 0, "\x1b[37mDEBU\x1b[0m[0000] abcd" + pad40 + " \n"},
      {Level::kTrace, "abcd", 0, "\x1b[37mTRAC\x1b[0m[0000] abcd" + pad40 + " \n"},
      {Level::kInfo, "abcd", 12345, "\x1b[36mINFO\x1b[0m[12345] abcd" + pad40 + " \n"},
      // Padding counts code points, not bytes: ten Chinese characters.
      {Level::kInfo, "配置文件加载成功：是", 1, "\x1b[36mINFO\x1b[0m[0001] 配置文件加载成功：是" + std::string(34, ' ') + " \n"},
      {Level::kInfo, "dropped newline\n", 1,
       "\x1b[36mINFO\x1b[0m[0001] dropped newline" + std::string(29, ' ') + " \n"},
      {Level::kInfo, std::string(50, 'x'), 1, "\x1b[36mINFO\x1b[0m[0001] " + std::string(50, 'x') + " \n"},
      {Level::kInfo, std::string(44, 'x'), 1, "\x1b[36mINFO\x1b[0m[0001] " + std::string(44, 'x') + " \n"},
      // Only the colours are the program's own escape sequences.
      {Level::kInfo, "k\x1b[2J\r", 1, "\x1b[36mINFO\x1b[0m[0001] k\\x1b[2J\\x0d" + std::string(32, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStartupLine(MakeEntry(c.level, c.message), /*colored=*/true, c.seconds), c.want) << c.message;
  }
}

}  // namespace
}  // namespace mailgauge::log
