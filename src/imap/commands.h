// What an IMAP client sends: tagged command lines, their arguments quoted or
// sent as literals, and the transcript form that hides secrets.
//
// A Command is the bytes of one command, cut where the sender must wait for
// the server's "+" continuation before going on (after a synchronising
// literal's "{n}", or before an AUTHENTICATE response without SASL-IR).
// Every piece ends in CR LF. Builders that take text from configuration
// return an error instead of a command that would break the line.
//
// Pure functions and plain values; a TagGenerator belongs to one session.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace mailgauge::imap {

// "A1", "A2", ...: unique within one connection.
class TagGenerator {
 public:
  explicit TagGenerator(std::string prefix = "A") : prefix_(std::move(prefix)) {}
  std::string Next() { return prefix_ + std::to_string(next_++); }

 private:
  std::string prefix_;
  std::uint64_t next_ = 1;
};

struct Command {
  std::string tag;
  // The first piece, then one piece for each "+" the server must send.
  std::vector<std::string> pieces;

  // The command for a log or a debug transcript, without line breaks:
  // LOGIN and AUTHENTICATE show "<redacted>" in place of everything after
  // the command name (and the mechanism), literals included.
  std::string Transcript() const;
};

// `line` (one line a client sends, with or without its CR LF) as a
// transcript shows it: "A1 LOGIN <redacted>", "A2 AUTHENTICATE PLAIN
// <redacted>"; any other line as it is, without its line break.
std::string RedactForTranscript(std::string_view line);

// Commands without arguments.
Command CapabilityCommand(std::string_view tag);
Command NoopCommand(std::string_view tag);
Command LogoutCommand(std::string_view tag);
Command StartTlsCommand(std::string_view tag);
Command IdleCommand(std::string_view tag);
Command ExpungeCommand(std::string_view tag);
// The line that ends IDLE; it has no tag of its own.
inline constexpr std::string_view kIdleDone = "DONE\r\n";

// LOGIN with both arguments as quoted strings, or as literals when they hold
// bytes outside ASCII (non-synchronising "{n+}" when the server offers
// LITERAL+). CR, LF and NUL are refused: no form of LOGIN carries them
// safely through every server.
Result<Command> LoginCommand(std::string_view tag, std::string_view username, std::string_view password,
                             bool literal_plus);

// AUTHENTICATE PLAIN (RFC 4616: empty authorisation identity, user name,
// password), the response inline when the server offers SASL-IR, else in a
// second piece after the server's "+". NUL in either is refused.
Result<Command> AuthenticatePlainCommand(std::string_view tag, std::string_view username,
                                         std::string_view password, bool sasl_ir);

// SELECT of a mailbox named in ASCII ("INBOX", "Junk"), quoted when it is
// not an atom. Names outside ASCII (modified UTF-7) are refused.
Result<Command> SelectCommand(std::string_view tag, std::string_view mailbox);

// UID FETCH first_uid:* (UID BODY.PEEK[HEADER.FIELDS (field)]). The server
// answers "n:*" with the highest UID even when it is below n, so the reader
// must skip UIDs below first_uid. `field` must be a header field name.
Result<Command> UidFetchHeaderFieldCommand(std::string_view tag, std::uint32_t first_uid, std::string_view field);

// UID STORE <uids> +FLAGS.SILENT (\Deleted) and UID EXPUNGE <uids> (the
// latter needs UIDPLUS). `uids` must be non-empty, without 0.
Result<Command> UidStoreDeletedCommand(std::string_view tag, std::span<const std::uint32_t> uids);
Result<Command> UidExpungeCommand(std::string_view tag, std::span<const std::uint32_t> uids);

// `uids` as a sequence set, sorted, runs joined: {7, 3, 4, 5} -> "3:5,7".
Result<std::string> UidSet(std::span<const std::uint32_t> uids);

}  // namespace mailgauge::imap
