/*
 * Checks how an MTA-STS policy body is parsed and how its mx patterns are applied to host names.
 * Accepted texts are compared field by field, and rejected ones by status kind and a fragment of
 * the message. The matching tests need no parsing: they call MxMatches with a single pattern, or
 * fill a Policy's mx list by hand for PolicyCovers. The media type check stands apart, working on
 * a Content-Type value alone.
 */
#include "mtasts/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailgauge::mtasts {
namespace {

TEST(PolicyTest, ParsesAPolicyWithCrlfOrLfLines) {
  for (const char* eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
    // The lines also vary in spacing: one mx has no blank after its colon and two at its end, and
    // both must vanish from the stored pattern. The unknown key x-note is ignored, and its second
    // colon belongs to the value.
    const std::string text = std::string("version: STSv1") + eol + "mode: enforce" + eol + "mx: mail.example.com" + eol +
                             "mx:*.example.net  " + eol + "max_age: 604800" + eol + "x-note: anything: at all" + eol;
    Result<Policy> policy = ParsePolicy(text);
    // ASSERT ends the test here, since the lines below read the policy through the result, which
    // holds one only on success.
    ASSERT_TRUE(policy.ok()) << policy.status().message();
    EXPECT_EQ(policy->mode, Mode::kEnforce);
    EXPECT_EQ(ModeName(policy->mode), "enforce");
    EXPECT_EQ(policy->max_age, 604800);
    EXPECT_EQ(policy->mx, (std::vector<std::string>{"mail.example.com", "*.example.net"}));
  }
  // No final line end, a blank line, mode none without mx, the largest max_age.
  Result<Policy> none = ParsePolicy("version: STSv1\n\nmode: none\nmax_age: 31557600");
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_EQ(none->mode, Mode::kNone);
  EXPECT_EQ(none->max_age, 31557600);
  EXPECT_TRUE(none->mx.empty());
}

TEST(PolicyTest, RejectsBrokenPolicies) {
  const std::string head = "version: STSv1\nmode: testing\nmx: mx.example.com\n";
  struct Case {
    std::string text;
    const char* error;
  };
  // Several rows sit just past a limit. 31557601 is one more than the largest max_age accepted
  // above, and the last row adds kMaxPolicyBytes characters to a text that already has some. A
  // carriage return counts as a control byte when no line feed follows it. The row with a NUL
  // gives its length, 10, because the literal would otherwise end at the NUL.
  for (const Case& c : std::vector<Case>{
           {"mode: enforce\nmx: a.example\nmax_age: 1\n", "no version"},
           {"version: STSv1\nmx: a.example\nmax_age: 1\n", "no mode"},
           {"version: STSv1\nmode: enforce\nmx: a.example\n", "no max_age"},
           {"version: STSv1\nmode: enforce\nmax_age: 1\n", "no mx"},
           {"version: STSv2\nmode: enforce\nmx: a\nmax_age: 1\n", "line 1: bad version"},
           {head + "mode: enforce\nmax_age: 1\n", "line 4: mode given twice"},
           {"version: STSv1\nmode: Enforce\nmx: a\nmax_age: 1\n", "line 2: bad mode \"Enforce\""},
           {head + "max_age: 31557601\n", "line 4: bad max_age"},
           {head + "max_age: 12345678901\n", "bad max_age"},
           {head + "max_age: -1\n", "bad max_age"},
           {head + "max_age: 1d\n", "bad max_age"},
           {head + "max_age:\n", "bad max_age"},
           {head + "max_age: 1\nmax_age: 1\n", "max_age given twice"},
           {head + "mx: mx.*.example.com\nmax_age: 1\n", "bad mx"},
           {head + "mx: **.example.com\nmax_age: 1\n", "bad mx"},
           {head + "mx: mx..example.com\nmax_age: 1\n", "bad mx"},
           {head + "mx: *.\nmax_age: 1\n", "bad mx"},
           {head + "mx:\nmax_age: 1\n", "bad mx"},
           {head + "max_age 1\n", "line 4: no ':'"},
           {head + " max_age: 1\n", "bad key"},
           {head + "max_age: 1\rx\n", "control byte"},
           {head + "max_age: 1\n" + std::string("note: a\0b\n", 10), "control byte"},
           {head + "max_age: 1\n" + std::string(kMaxPolicyBytes, '#'), "longer than 65536 bytes"},
       }) {
    // Cut to 120 bytes because the oversized policy would flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 120));
    Result<Policy> policy = ParsePolicy(c.text);
    ASSERT_FALSE(policy.ok());
    EXPECT_EQ(policy.status().kind(), Status::Kind::kInvalidArgument);
    // Looks for a fragment, so a row can pin the line number or leave it out.
    EXPECT_NE(policy.status().message().find(c.error), std::string::npos) << policy.status().message();
  }
}

// Letter case and one final dot are ignored in pattern and host alike. A leading "*" stands for
// exactly one non-empty label: "*.example.com" covers mx1.example.com, but not example.com,
// a.mx.example.com or ".example.com". The dot after the star must be present in the host as well,
// which rules out mx1example.com.
TEST(PolicyTest, MatchesMxPatterns) {
  struct Case {
    const char* pattern;
    const char* host;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {"mail.example.com", "mail.example.com", true},
           {"mail.example.com", "MAIL.Example.COM.", true},
           {"Mail.Example.com.", "mail.example.com", true},
           {"mail.example.com", "mail2.example.com", false},
           {"mail.example.com", "example.com", false},
           {"*.example.com", "mx1.example.com", true},
           {"*.example.com", "MX1.EXAMPLE.COM.", true},
           {"*.example.com", "example.com", false},
           {"*.example.com", "a.mx.example.com", false},
           {"*.example.com", ".example.com", false},
           {"*.example.com", "mx1.example.org", false},
           {"*.example.com", "mx1example.com", false},
           {"*.mail.example.com", "a.mail.example.com", true},
           {"mx.example.com", "", false},
       }) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.host);
    EXPECT_EQ(MxMatches(c.pattern, c.host), c.matches);
  }
  Policy policy;
  policy.mx = {"mx1.example.com", "*.backup.example.net"};
  // One matching pattern is enough: the first host matches the exact entry, the second the
  // wildcard entry.
  EXPECT_TRUE(PolicyCovers(policy, "mx1.example.com"));
  EXPECT_TRUE(PolicyCovers(policy, "b1.backup.example.net"));
  EXPECT_FALSE(PolicyCovers(policy, "mx2.example.com"));
}

// The type has to match as a whole, without regard to case, so a longer subtype such as
// text/plainx fails. Blanks around it and parameters after a semicolon are ignored.
TEST(PolicyTest, MediaTypeIsTextPlainWithAnyParameters) {
  for (const char* type : {"text/plain", "TEXT/Plain", "text/plain; charset=utf-8", " text/plain\t;charset=\"x\""}) {
    EXPECT_TRUE(IsPolicyMediaType(type)) << type;
  }
  for (const char* type : {"", "text/html", "text/plainx", "text/plain-x; a=b", "text/", "application/octet-stream"}) {
    EXPECT_FALSE(IsPolicyMediaType(type)) << type;
  }
}

}  // namespace
}  // namespace mailgauge::mtasts
