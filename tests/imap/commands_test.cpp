/*
 * Pins the exact bytes of the IMAP commands the builders produce, how they are cut into pieces,
 * which arguments are refused and what a transcript shows in place of credentials. A command is a
 * tag plus pieces, and a new piece starts where the client has to wait for the server's "+" before
 * sending on. Simple commands are therefore one piece, while synchronising literals and a separate
 * AUTHENTICATE response need more. Builders that can refuse their arguments return a Result, so
 * the tests look at either its pieces or its error.
 */
#include "imap/commands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mailgauge::imap {
namespace {

using namespace std::string_literals;
using Pieces = std::vector<std::string>;

// A failed build is recorded with its error and yields no pieces, so the caller's comparison fails
// too and no absent command is read.
Pieces MustBuild(const Result<Command>& command) {
  EXPECT_TRUE(command.ok()) << command.status().message();
  return command.ok() ? command->pieces : Pieces{};
}

TEST(CommandsTest, FormatsCommands) {
  // Out of order and with 4 twice: sorted and without the duplicate they are 3, 4, 5, 9, 11, 12,
  // which the STORE case expects folded into "3:5,9,11:12".
  const std::vector<std::uint32_t> uids = {9, 3, 4, 5, 12, 4, 11};
  struct Case {
    const char* name;
    Command command;
    Pieces pieces;
  };
  // The starred builders return a Result whose value is taken unchecked, so this table can hold
  // only arguments they accept.
  const std::vector<Case> cases = {
      {"capability", CapabilityCommand("A1"), {"A1 CAPABILITY\r\n"}},
      {"noop", NoopCommand("A2"), {"A2 NOOP\r\n"}},
      {"logout", LogoutCommand("A3"), {"A3 LOGOUT\r\n"}},
      {"starttls", StartTlsCommand("A4"), {"A4 STARTTLS\r\n"}},
      {"idle", IdleCommand("A5"), {"A5 IDLE\r\n"}},
      {"expunge", ExpungeCommand("A6"), {"A6 EXPUNGE\r\n"}},
      {"select inbox", *SelectCommand("A7", "INBOX"), {"A7 SELECT INBOX\r\n"}},
      {"select a name with blanks and quotes", *SelectCommand("A8", "My \"Junk\" \\ mail"),
       {"A8 SELECT \"My \\\"Junk\\\" \\\\ mail\"\r\n"}},
      {"select an empty name", *SelectCommand("A9", ""), {"A9 SELECT \"\"\r\n"}},
      {"uid fetch", *UidFetchHeaderFieldCommand("A10", 4392, "X-Mailgauge-Probe"),
       {"A10 UID FETCH 4392:* (UID BODY.PEEK[HEADER.FIELDS (X-Mailgauge-Probe)])\r\n"}},
      {"uid store", *UidStoreDeletedCommand("A11", uids), {"A11 UID STORE 3:5,9,11:12 +FLAGS.SILENT (\\Deleted)\r\n"}},
      {"uid expunge", *UidExpungeCommand("A12", std::vector<std::uint32_t>{7}), {"A12 UID EXPUNGE 7\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.command.pieces, c.pieces);
    // The tag has to equal the first word on the wire, because the server's completion is matched
    // by it: "A10 UID FETCH ..." must give "A10".
    EXPECT_EQ(c.command.tag, c.pieces[0].substr(0, c.pieces[0].find(' ')));
  }
  EXPECT_EQ(kIdleDone, "DONE\r\n");
}

TEST(CommandsTest, LoginQuotesOrSendsLiterals) {
  struct Case {
    const char* name;
    std::string user, password;
    bool literal_plus;
    Pieces pieces;
  };
  // The braces count UTF-8 bytes, not letters: "pässword" has 8 letters but 9 bytes, and "ülice"
  // has 6 bytes. Only the argument that needs a literal becomes one, so "alice" stays quoted
  // beside it. With LITERAL+ there is no "+" to wait for and all of it is one piece.
  const std::vector<Case> cases = {
      {"quoted", "alice", "p w\"\\x", false, {"A1 LOGIN \"alice\" \"p w\\\"\\\\x\"\r\n"}},
      {"empty password", "alice", "", false, {"A1 LOGIN \"alice\" \"\"\r\n"}},
      // A server waits with "+" before each synchronising literal's octets.
      {"literal password", "alice", "pässword", false, {"A1 LOGIN \"alice\" {9}\r\n", "pässword\r\n"}},
      {"both literals", "ülice", "pä", false, {"A1 LOGIN {6}\r\n", "ülice {3}\r\n", "pä\r\n"}},
      {"LITERAL+", "ülice", "pä", true, {"A1 LOGIN {6+}\r\nülice {3+}\r\npä\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustBuild(LoginCommand("A1", c.user, c.password, c.literal_plus)), c.pieces);
  }
  // The `s` suffix keeps the NUL and what follows it; a plain C string would end at "a". These
  // bytes are refused in either argument even when LITERAL+ is on.
  for (const std::string& bad : {"a\rb"s, "a\nb"s, "a\0b"s}) {
    EXPECT_EQ(LoginCommand("A1", bad, "pw", true).status().kind(), Status::Kind::kInvalidArgument);
    EXPECT_EQ(LoginCommand("A1", "user", bad, true).status().kind(), Status::Kind::kInvalidArgument);
  }
}

TEST(CommandsTest, AuthenticatePlain) {
  // base64("\0user\0pass")
  EXPECT_EQ(MustBuild(AuthenticatePlainCommand("A1", "user", "pass", true)),
            Pieces{"A1 AUTHENTICATE PLAIN AHVzZXIAcGFzcw==\r\n"});
  // Without an initial response the Base64 line is a piece of its own, sent after the server's
  // "+". The outer parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(MustBuild(AuthenticatePlainCommand("A1", "user", "pass", false)),
            (Pieces{"A1 AUTHENTICATE PLAIN\r\n", "AHVzZXIAcGFzcw==\r\n"}));
  // Line breaks travel safely in Base64; NUL would shift the fields.
  EXPECT_TRUE(AuthenticatePlainCommand("A1", "user", "a\r\nb", true).ok());
  // PLAIN separates its fields with NUL, so "us\0er" would be read as the user "us" followed by a
  // password starting at "er".
  EXPECT_FALSE(AuthenticatePlainCommand("A1", "us\0er"s, "pass", true).ok());
  EXPECT_FALSE(AuthenticatePlainCommand("A1", "user", "pa\0ss"s, true).ok());
}

TEST(CommandsTest, RefusesArgumentsThatWouldBreakTheLine) {
  // The CR LF would end the SELECT line and turn "A2 LOGOUT" into a second command.
  EXPECT_FALSE(SelectCommand("A1", "INBOX\r\nA2 LOGOUT").ok());
  EXPECT_FALSE(SelectCommand("A1", "Entwürfe").ok());
  // The field name stands unquoted inside "(...)]", so its own ")" and "]" would close the section
  // and begin another item.
  EXPECT_FALSE(UidFetchHeaderFieldCommand("A1", 1, "X-Probe)] BODY[").ok());
  EXPECT_FALSE(UidFetchHeaderFieldCommand("A1", 1, "Subject:").ok());
  // IMAP UIDs start at 1, so 0 is refused here and also spoils a whole set below, though 4 is
  // valid. An empty set is refused because a UID set needs at least one number.
  EXPECT_FALSE(UidFetchHeaderFieldCommand("A1", 0, "X-Mailgauge-Probe").ok());
  EXPECT_FALSE(UidStoreDeletedCommand("A1", {}).ok());
  EXPECT_FALSE(UidExpungeCommand("A1", std::vector<std::uint32_t>{0, 4}).ok());
}

TEST(CommandsTest, TranscriptHidesCredentials) {
  struct Case {
    const char* name;
    Result<Command> command;
    std::string transcript;
  };
  // A transcript is one line without its CR LF. Later pieces and literal sizes are left out as
  // well, so the length of a password does not show either.
  const std::vector<Case> cases = {
      {"login", LoginCommand("A1", "alice", "secret", false), "A1 LOGIN <redacted>"},
      {"login with literals", LoginCommand("A1", "ülice", "secrät", false), "A1 LOGIN <redacted>"},
      {"login with LITERAL+", LoginCommand("A1", "ülice", "secrät", true), "A1 LOGIN <redacted>"},
      {"sasl-ir", AuthenticatePlainCommand("A2", "alice", "secret", true), "A2 AUTHENTICATE PLAIN <redacted>"},
      {"response after +", AuthenticatePlainCommand("A2", "alice", "secret", false),
       "A2 AUTHENTICATE PLAIN <redacted>"},
      {"select", SelectCommand("A3", "INBOX"), "A3 SELECT INBOX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.command.ok());
    EXPECT_EQ(c.command->Transcript(), c.transcript);
  }
  // Lines seen on their own, whatever their case.
  EXPECT_EQ(RedactForTranscript("x login \"a\" \"b\"\r\n"), "x login <redacted>");
  EXPECT_EQ(RedactForTranscript("x Authenticate PLAIN AHVzZXIAcGFzcw=="), "x Authenticate PLAIN <redacted>");
  // Nothing follows the mechanism, so there is nothing to hide. The two-piece command above still
  // shows the marker, which stands for its second piece.
  EXPECT_EQ(RedactForTranscript("x AUTHENTICATE PLAIN"), "x AUTHENTICATE PLAIN");
  EXPECT_EQ(RedactForTranscript("x NOOP\r\n"), "x NOOP");
}

TEST(CommandsTest, TagsAreUniqueWithinASession) {
  TagGenerator tags;
  EXPECT_EQ(tags.Next(), "A1");
  EXPECT_EQ(tags.Next(), "A2");
  // Each generator counts from 1 by itself, so tags are unique only within one generator.
  TagGenerator other("mg");
  EXPECT_EQ(other.Next(), "mg1");
}

}  // namespace
}  // namespace mailgauge::imap
