/*
 * Checks the step after framing: ParseResponse turns the text of one response, without its final
 * line break, into a Response, and HeaderValue picks one field out of a header block. Which
 * members of a Response are filled depends on its form: status lines set condition, code and text,
 * other untagged data sets name, number and text, and FETCH fills fetch with the UID, flags and
 * body sections. Malformed text must come back as a protocol error whose message starts with
 * "imap: ".
 */
#include "imap/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/header_field.h"

namespace mailgauge::imap {
namespace {

using namespace std::string_literals;

// A fatal ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
// and an empty Response returned. The caller's own comparisons then run on defaults and may fail
// as well.
Response MustParse(std::string_view raw) {
  Result<Response> parsed = ParseResponse(raw);
  EXPECT_TRUE(parsed.ok()) << parsed.status().message();
  return parsed.ok() ? std::move(parsed).value() : Response();
}

TEST(ParseResponseTest, StatusResponses) {
  struct Case {
    std::string raw;
    ResponseKind kind;
    std::string tag;
    Condition condition;
    std::string code;
    std::string argument;
    // Needs 64 bits: the HIGHESTMODSEQ case, 123456789012, is beyond the 32-bit range that is
    // enough for message counts.
    std::optional<std::uint64_t> number;
    std::string text;
  };
  // Conditions and code names match in any case, and the name is stored in upper case, while the
  // tag stays as sent ("a2"). A code's number is set beside its argument only when the argument is
  // a number, so the PERMANENTFLAGS list leaves it empty. Text may be missing after the condition
  // or the bracket.
  const std::vector<Case> cases = {
      {"A1 OK [READ-WRITE] Select completed.", ResponseKind::kTagged, "A1", Condition::kOk, "READ-WRITE", "",
       std::nullopt, "Select completed."},
      {"a2 no [authenticationfailed] Authentication failed.", ResponseKind::kTagged, "a2", Condition::kNo,
       "AUTHENTICATIONFAILED", "", std::nullopt, "Authentication failed."},
      {"A3 BAD Error in IMAP command", ResponseKind::kTagged, "A3", Condition::kBad, "", "", std::nullopt,
       "Error in IMAP command"},
      {"A4 OK", ResponseKind::kTagged, "A4", Condition::kOk, "", "", std::nullopt, ""},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid", ResponseKind::kUntagged, "", Condition::kOk, "UIDVALIDITY",
       "3857529045", 3857529045u, "UIDs valid"},
      {"* OK [UIDNEXT 4392]", ResponseKind::kUntagged, "", Condition::kOk, "UIDNEXT", "4392", 4392u, ""},
      {"* ok [HIGHESTMODSEQ 123456789012] x", ResponseKind::kUntagged, "", Condition::kOk, "HIGHESTMODSEQ",
       "123456789012", 123456789012u, "x"},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited", ResponseKind::kUntagged, "", Condition::kOk,
       "PERMANENTFLAGS", "(\\Deleted \\Seen \\*)", std::nullopt, "Limited"},
      {"* BYE Server shutting down", ResponseKind::kUntagged, "", Condition::kBye, "", "", std::nullopt,
       "Server shutting down"},
      {"* PREAUTH [ALERT] welcome", ResponseKind::kUntagged, "", Condition::kPreauth, "ALERT", "", std::nullopt,
       "welcome"},
      {"+ idling", ResponseKind::kContinuation, "", Condition::kNone, "", "", std::nullopt, "idling"},
      {"+", ResponseKind::kContinuation, "", Condition::kNone, "", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const Response r = MustParse(c.raw);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.tag, c.tag);
    EXPECT_EQ(r.condition, c.condition);
    EXPECT_EQ(r.code.name, c.code);
    EXPECT_EQ(r.code.argument, c.argument);
    EXPECT_EQ(r.code.number, c.number);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(ParseResponseTest, CapabilitiesFromDataAndFromCodes) {
  const Response data = MustParse("* CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS idle AUTH=PLAIN LITERAL+");
  EXPECT_EQ(data.name, "CAPABILITY");
  // Lookup ignores case on both sides, since "idle" was sent in lower case, but compares whole
  // names: AUTH=PLAIN does not answer for AUTH.
  EXPECT_TRUE(data.capabilities.Has("IDLE"));
  EXPECT_TRUE(data.capabilities.Has("auth=plain"));
  EXPECT_TRUE(data.capabilities.Has("LITERAL+"));
  EXPECT_FALSE(data.capabilities.Has("UIDPLUS"));
  EXPECT_FALSE(data.capabilities.Has("AUTH"));

  // A list inside a status code lands in code.capabilities, not in the response's own member.
  // Names keep the server's order in upper case, and the doubled space adds no empty name.
  const Response code = MustParse("A1 OK [CAPABILITY IMAP4rev1 UIDPLUS  STARTTLS LOGINDISABLED] Logged in");
  EXPECT_EQ(code.code.capabilities.names(),
            (std::vector<std::string>{"IMAP4REV1", "UIDPLUS", "STARTTLS", "LOGINDISABLED"}));
  EXPECT_EQ(code.text, "Logged in");
}

TEST(ParseResponseTest, CountsAndOtherData) {
  struct Case {
    std::string raw;
    std::string name;
    std::optional<std::uint32_t> number;
    std::string text;
  };
  // 4294967295 is the largest 32-bit value and must still fit. A number of 0 is a count, distinct
  // from no number at all. In the LIST case the literal stays in text exactly as framed, header
  // and line break included.
  const std::vector<Case> cases = {
      {"* 23 EXISTS", "EXISTS", 23u, ""},
      {"* 4294967295 exists", "EXISTS", 4294967295u, ""},
      {"* 5 EXPUNGE", "EXPUNGE", 5u, ""},
      {"* 0 RECENT", "RECENT", 0u, ""},
      // Data the session does not read is kept, not refused.
      {"* FLAGS (\\Answered \\Flagged \\Deleted $Junk)", "FLAGS", std::nullopt,
       "(\\Answered \\Flagged \\Deleted $Junk)"},
      {"* LIST (\\HasNoChildren) \"/\" {5}\r\nJunk!", "LIST", std::nullopt, "(\\HasNoChildren) \"/\" {5}\r\nJunk!"},
      {"* ESEARCH (TAG \"A5\") UID ALL 4:6", "ESEARCH", std::nullopt, "(TAG \"A5\") UID ALL 4:6"},
      {"* 3 VANISHED-ISH", "VANISHED-ISH", 3u, ""},
      {"* ENABLED", "ENABLED", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const Response r = MustParse(c.raw);
    EXPECT_EQ(r.kind, ResponseKind::kUntagged);
    EXPECT_EQ(r.condition, Condition::kNone);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(ParseResponseTest, FetchFindsTheHeaderFieldsInAnyOrderAndForm) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::uint32_t> uid;
    std::optional<std::string> value;  // of the X-Mailgauge-Probe section; nullopt for NIL
  };
  // 28 bytes, as the {28} headers below announce: 17 for the name, 2 for the colon and space, 5
  // for the value and 4 for the two line breaks.
  const std::string kBlock = "X-Mailgauge-Probe: r1.t2\r\n\r\n";
  // Values can arrive as literals, quoted strings or NIL, and the UID may stand before or after
  // the section. The {3+} literal is NUL, ")" and "(", so brackets inside it must not close the
  // list. Skipping an item such as ENVELOPE means stepping over the literals inside it too.
  const std::vector<Case> cases = {
      {"the usual answer", "* 12 FETCH (UID 34 BODY[HEADER.FIELDS (X-MAILGAUGE-PROBE)] {28}\r\n" + kBlock + ")",
       34u, kBlock},
      {"section first, other items around",
       "* 12 FETCH (FLAGS (\\Seen $Junk) BODY[HEADER.FIELDS (\"x-mailgauge-probe\")] {28}\r\n" + kBlock +
           " RFC822.SIZE 1200 UID 35 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")",
       35u, kBlock},
      {"lower-case echo, two fields, quoted value with escapes",
       "* 1 fetch (body[header.fields (Date X-Mailgauge-Probe)] \"a \\\"b\\\" \\\\c\" uid 9)", 9u,
       "a \"b\" \\c"},
      {"NIL value", "* 1 FETCH (UID 2 BODY[HEADER.FIELDS (X-Mailgauge-Probe)] NIL)", 2u, std::nullopt},
      {"empty string is not NIL", "* 1 FETCH (UID 2 BODY[HEADER.FIELDS (X-Mailgauge-Probe)] \"\")", 2u,
       ""},
      {"literal8 and LITERAL+ forms", "* 1 FETCH (BODY[HEADER.FIELDS (X-Mailgauge-Probe)] ~{3+}\r\n\0)( UID 3)"s,
       3u, "\0)("s},
      {"structures skipped",
       "* 7 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 3 1 NIL NIL NIL)"
       " \"mixed\") ENVELOPE (NIL \"s\" ((NIL NIL \"a\" \"b\")) NIL NIL NIL NIL NIL NIL {2}\r\nid) "
       "MODSEQ (12) BODY[HEADER.FIELDS (X-Mailgauge-Probe)] {0}\r\n UID 8)",
       8u, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = MustParse(c.raw);
    ASSERT_EQ(r.name, "FETCH");
    EXPECT_EQ(r.fetch.uid, c.uid);
    const BodySection* section = r.fetch.HeaderFields("X-Mailgauge-Probe");
    // A section whose value is NIL is still found; null would mean that no section asked for the
    // field. The fatal check guards the dereference below and, on failure, ends the whole test,
    // not just this case.
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->value, c.value);
  }
}

TEST(ParseResponseTest, FetchKeepsEverySectionAndFlags) {
  const Response r = MustParse(
      "* 3 FETCH (FLAGS (\\Seen) BODY[1.MIME] {2}\r\nab BODY[]<10> \"xyz\" "
      "BODY[HEADER.FIELDS.NOT (X-Mailgauge-Probe)] NIL)");
  EXPECT_EQ(r.number, 3u);
  EXPECT_EQ(r.fetch.uid, std::nullopt);
  EXPECT_EQ(r.fetch.flags, std::vector<std::string>{"\\Seen"});
  // Fatal because the lines below index the vector, which keeps the sections in the order they
  // were sent.
  ASSERT_EQ(r.fetch.sections.size(), 3u);
  EXPECT_EQ(r.fetch.sections[0].spec, "1.MIME");
  EXPECT_EQ(r.fetch.sections[0].value, "ab");
  EXPECT_EQ(r.fetch.sections[1].spec, "");
  // The number in <10> is kept apart from spec, which is empty here because BODY[] names the whole
  // message.
  EXPECT_EQ(r.fetch.sections[1].origin, 10u);
  EXPECT_EQ(r.fetch.sections[2].spec, "HEADER.FIELDS.NOT");
  // Naming a field to leave out is not asking for it.
  EXPECT_EQ(r.fetch.HeaderFields("X-Mailgauge-Probe"), nullptr);
}

TEST(ParseResponseTest, RejectsMalformedResponses) {
  // Several cases differ from accepted input by one detail. {5} is followed by only the three
  // bytes "ab)", and {2}ab lacks the line break after the header. The last case has 41 opening and
  // 41 closing brackets, so a missing bracket is not what gets it refused.
  const std::vector<std::string> cases = {
      "",
      "*",
      "* ",
      "A1",
      "A1 BYE not a tagged condition",
      "A1 PREAUTH x",
      "A+1 OK plus in tag",
      "(A1 OK",
      "* OK [UIDNEXT 5 no closing bracket",
      "* 5 EXISTS 7",
      "* 99999999999 EXISTS",
      "* 1 FETCH UID 3",
      "* 1 FETCH (UID)",
      "* 1 FETCH (UID x)",
      "* 1 FETCH (UID 3",
      "* 1 FETCH (UID 3) trailing",
      "* 1 FETCH (BODY[HEADER.FIELDS (X)] \"unterminated)",
      "* 1 FETCH (BODY[HEADER.FIELDS (X)] \"bad \\n escape\")",
      "* 1 FETCH (BODY[HEADER.FIELDS (X)] {5}\r\nab)",
      "* 1 FETCH (BODY[HEADER.FIELDS (X)] {2}ab)",
      "* 1 FETCH (BODY[HEADER.FIELDS (X)] atom)",
      "* 1 FETCH (BODY[HEADER.FIELDS (X) {1}\r\n])",
      "* 1 FETCH (ENVELOPE (a b)",
      "* 1 FETCH (X " + std::string(40, '(') + std::string(40, ')') + ")",
  };
  for (const std::string& raw : cases) {
    SCOPED_TRACE(raw);
    Result<Response> parsed = ParseResponse(raw);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().kind(), Status::Kind::kProtocol);
    EXPECT_TRUE(parsed.status().message().starts_with("imap: ")) << parsed.status().message();
  }
  // The position counts from zero: "* 1 FETCH (" takes bytes 0 to 10, "UID 3" takes 11 to 15, and
  // the control byte is at 16. The message spells that byte as the four characters \x01, so the
  // raw byte never reaches the output.
  EXPECT_EQ(ParseResponse("* 1 FETCH (UID 3\x01)").status().message(),
            "imap: expected a space at byte 16 of response \"* 1 FETCH (UID 3\\x01)\"");
}

TEST(HeaderValueTest, FindsUnfoldsAndTrims) {
  struct Case {
    const char* name;
    std::string header;
    std::optional<std::string> value;
  };
  // Unfolding drops the line break but keeps the blank or tab that follows it, so "r1.\r\n t2"
  // becomes "r1. t2". The search ends at the first empty line, and a line starting with a blank
  // belongs to the field above it. An empty value is a find; nullopt means the field is absent.
  const std::vector<Case> cases = {
      {"plain", "X-Mailgauge-Probe: r1.t2\r\n\r\n", "r1.t2"},
      {"any case, bare LF", "Date: x\nx-mailgauge-probe:r1.t2  \n", "r1.t2"},
      {"folded", "X-Mailgauge-Probe: r1.\r\n t2\r\n\tt3\r\nDate: x\r\n", "r1. t2\tt3"},
      {"the first of two", "X-Mailgauge-Probe: a\r\nX-Mailgauge-Probe: b\r\n", "a"},
      {"blanks before the colon", "X-Mailgauge-Probe  : a\r\n", "a"},
      {"empty value", "X-Mailgauge-Probe:\r\n", ""},
      {"a longer name is another field", "X-Mailgauge-Probe-Old: a\r\n", std::nullopt},
      {"absent", "Subject: X-Mailgauge-Probe: a\r\n", std::nullopt},
      {"after the header's end", "Date: x\r\n\r\nX-Mailgauge-Probe: a\r\n", std::nullopt},
      {"a continuation line is no field", "Subject: a\r\n X-Mailgauge-Probe: b\r\n", std::nullopt},
      {"empty block", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HeaderValue(c.header, "X-Mailgauge-Probe"), c.value);
  }
}

}  // namespace
}  // namespace mailgauge::imap
