/*
 * Builds tagged IMAP client commands and renders them for a transcript without their secrets. A
 * command is a list of pieces, each ending in CRLF; where there is more than one, the next piece
 * is due once the server has asked for it with a continuation. Builders that take arguments check
 * them before any text is assembled, so a bad one gives an error and no partial command.
 * Transcript recognises LOGIN and AUTHENTICATE from the first piece's text and hides what follows.
 */
#include "imap/commands.h"

#include <algorithm>

#include "smtp/base64.h"
#include "util/ascii.h"

namespace mailgauge::imap {
namespace {

constexpr std::string_view kCrLf = "\r\n";

Status Invalid(std::string message) {
  return Status::Error(Status::Kind::kInvalidArgument, "imap: " + std::move(message));
}

// Leaves out space, control characters, DEL, bytes outside ASCII and the characters IMAP gives a
// meaning of its own. The cast matters where char is signed, as bytes from 0x80 up would be
// negative.
bool IsAtomChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("(){%*\"\\]").find(ch) == std::string_view::npos;
}

// Empty text is no atom, so an empty mailbox name is sent as a pair of quotes.
bool IsAtom(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), IsAtomChar); }

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Escapes quotes and backslashes: a"b becomes "a\"b". Callers must keep out CR, LF and NUL, which
// a quoted string cannot carry.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

Command Simple(std::string_view tag, std::string_view verb) {
  Command command{std::string(tag), {}};
  command.pieces.push_back(std::string(tag).append(" ").append(verb).append(kCrLf));
  return command;
}

}  // namespace

namespace {

enum class Secret { kNone, kLogin, kAuthenticate };

// What the command on `line` keeps secret, and where its secret starts: after
// LOGIN, or after AUTHENTICATE's mechanism (npos when the line ends first).
Secret SecretOf(std::string_view line, std::size_t& secret_start) {
  // The tag ends at the first space and the verb at the second, or at the end of the line. In "a1
  // LOGIN bob pw" these are at 2 and 8, so the secret starts at 8 and the user name is hidden as
  // well.
  const std::size_t verb_start = line.find(' ');
  if (verb_start == std::string_view::npos) return Secret::kNone;
  const std::size_t verb_end = std::min(line.find(' ', verb_start + 1), line.size());
  const std::string_view verb = line.substr(verb_start + 1, verb_end - verb_start - 1);
  if (ascii::EqualsNoCase(verb, "LOGIN")) {
    secret_start = verb_end;
    return Secret::kLogin;
  }
  if (ascii::EqualsNoCase(verb, "AUTHENTICATE")) {
    // The mechanism stays visible: in "a2 AUTHENTICATE PLAIN AHUAcA==" the secret starts at 21,
    // after PLAIN.
    secret_start = verb_end < line.size() ? line.find(' ', verb_end + 1) : std::string_view::npos;
    return Secret::kAuthenticate;
  }
  return Secret::kNone;
}

std::string_view WithoutLineBreak(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string RedactForTranscript(std::string_view line) {
  line = WithoutLineBreak(line);
  std::size_t secret_start = std::string_view::npos;
  // A line that ends before its secret starts has nothing to hide and is returned whole.
  if (SecretOf(line, secret_start) == Secret::kNone || secret_start >= line.size()) return std::string(line);
  return std::string(line.substr(0, secret_start)).append(" <redacted>");
}

std::string Command::Transcript() const {
  if (pieces.empty()) return {};
  std::size_t secret_start = std::string_view::npos;
  if (SecretOf(WithoutLineBreak(pieces.front()), secret_start) != Secret::kNone) {
    // A LOGIN literal or a later AUTHENTICATE response lies in the pieces
    // that follow the first; none of them is shown.
    std::string out = RedactForTranscript(pieces.front());
    // AUTHENTICATE without an initial response leaves the first piece unredacted, so the marker is
    // added here to show that something followed.
    if (!out.ends_with("<redacted>") && pieces.size() > 1) out += " <redacted>";
    return out;
  }
  std::string out;
  // Line breaks between pieces are dropped, which puts the whole command on one line.
  for (const std::string& piece : pieces) out.append(WithoutLineBreak(piece));
  return out;
}

Command CapabilityCommand(std::string_view tag) { return Simple(tag, "CAPABILITY"); }
Command NoopCommand(std::string_view tag) { return Simple(tag, "NOOP"); }
Command LogoutCommand(std::string_view tag) { return Simple(tag, "LOGOUT"); }
Command StartTlsCommand(std::string_view tag) { return Simple(tag, "STARTTLS"); }
Command IdleCommand(std::string_view tag) { return Simple(tag, "IDLE"); }
Command ExpungeCommand(std::string_view tag) { return Simple(tag, "EXPUNGE"); }

// Sends ASCII arguments quoted and others as literals. User "bob" with a two-byte password gives
// the piece `a1 LOGIN "bob" {2}` and then the password in a second piece; with `literal_plus` it
// is all one piece, marked {2+}.
Result<Command> LoginCommand(std::string_view tag, std::string_view username, std::string_view password,
                             bool literal_plus) {
  for (std::string_view argument : {username, password}) {
    // CR or LF could end the command line early and let the rest be read as another command. The
    // explicit length 3 is needed because the set itself contains a NUL.
    if (argument.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Invalid("a user name or password must not contain CR, LF or NUL");
    }
  }
  Command command{std::string(tag), {}};
  std::string piece = std::string(tag) + " LOGIN";
  for (std::string_view argument : {username, password}) {
    piece += ' ';
    if (IsAscii(argument)) {
      AppendQuoted(piece, argument);
      continue;
    }
    // The count is in bytes, not characters, as IMAP literals require.
    piece.append("{").append(std::to_string(argument.size())).append(literal_plus ? "+}" : "}").append(kCrLf);
    if (!literal_plus) {
      command.pieces.push_back(std::move(piece));
      // A moved-from string has an unspecified value, so it is cleared before the rest of the
      // command is collected in it.
      piece.clear();
    }
    piece.append(argument);
  }
  piece.append(kCrLf);
  command.pieces.push_back(std::move(piece));
  return command;
}

// Encodes an empty authorization identity, the user name and the password with NULs between them:
// "u" and "p" become "AHUAcA==". Base64 makes CR and LF harmless here, unlike in LoginCommand.
Result<Command> AuthenticatePlainCommand(std::string_view tag, std::string_view username,
                                         std::string_view password, bool sasl_ir) {
  // NUL is the separator of the PLAIN message, so one inside an argument would shift the fields.
  if (username.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) {
    return Invalid("a user name or password must not contain NUL");
  }
  std::string response;
  response += '\0';
  response.append(username);
  response += '\0';
  response.append(password);
  const std::string encoded = smtp::Base64Encode(response);
  Command command{std::string(tag), {}};
  std::string first = std::string(tag) + " AUTHENTICATE PLAIN";
  // With `sasl_ir` the response travels on the command line itself; otherwise it is a second piece
  // that waits for the server's continuation.
  if (sasl_ir) {
    command.pieces.push_back(first.append(" ").append(encoded).append(kCrLf));
  } else {
    command.pieces.push_back(first.append(kCrLf));
    command.pieces.push_back(encoded + std::string(kCrLf));
  }
  return command;
}

Result<Command> SelectCommand(std::string_view tag, std::string_view mailbox) {
  if (!IsAscii(mailbox)) return Invalid("mailbox names outside ASCII are not supported");
  if (mailbox.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Invalid("a mailbox name must not contain CR, LF or NUL");
  }
  std::string line = std::string(tag) + " SELECT ";
  // INBOX goes out bare, while a name such as Sent Items is quoted because of its space.
  if (IsAtom(mailbox)) {
    line.append(mailbox);
  } else {
    AppendQuoted(line, mailbox);
  }
  Command command{std::string(tag), {}};
  command.pieces.push_back(line.append(kCrLf));
  return command;
}

Result<Command> UidFetchHeaderFieldCommand(std::string_view tag, std::uint32_t first_uid, std::string_view field) {
  // RFC 5322 field names: printable ASCII but the colon; an atom besides.
  const bool valid = IsAtom(field) && field.find(':') == std::string_view::npos;
  if (!valid) return Invalid("not a header field name");
  if (first_uid == 0) return Invalid("UIDs start at 1");
  Command command{std::string(tag), {}};
  // In IMAP "*" is the highest UID in the mailbox and a range may run either way, so the last
  // message can be returned even when its UID is below `first_uid`. BODY.PEEK leaves the \Seen
  // flag alone.
  command.pieces.push_back(std::string(tag)
                               .append(" UID FETCH ")
                               .append(std::to_string(first_uid))
                               .append(":* (UID BODY.PEEK[HEADER.FIELDS (")
                               .append(field)
                               .append(")])")
                               .append(kCrLf));
  return command;
}

// Sorts, drops duplicates and joins neighbours into ranges: 7, 3, 5, 4, 4 becomes "3:5,7".
Result<std::string> UidSet(std::span<const std::uint32_t> uids) {
  if (uids.empty()) return Invalid("an empty UID set");
  std::vector<std::uint32_t> sorted(uids.begin(), uids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // After sorting, a zero can only be in front, so one look covers the whole set.
  if (sorted.front() == 0) return Invalid("UIDs start at 1");
  std::string out;
  for (std::size_t i = 0; i < sorted.size();) {
    // i and j are the first and last index of a run of consecutive UIDs. Adding 1 to the largest
    // 32-bit UID is not reached, because without duplicates it can only be the last element.
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(sorted[i]);
    if (j > i) out.append(":").append(std::to_string(sorted[j]));
    i = j + 1;
  }
  return out;
}

Result<Command> UidStoreDeletedCommand(std::string_view tag, std::span<const std::uint32_t> uids) {
  Result<std::string> set = UidSet(uids);
  if (!set.ok()) return set.status();
  Command command{std::string(tag), {}};
  // .SILENT asks the server not to report the changed flags back for each message.
  command.pieces.push_back(
      std::string(tag).append(" UID STORE ").append(*set).append(" +FLAGS.SILENT (\\Deleted)").append(kCrLf));
  return command;
}

// Unlike plain EXPUNGE, this removes messages marked \Deleted only if they are in the set, so
// those marked by another client stay. It needs a server with the UIDPLUS extension.
Result<Command> UidExpungeCommand(std::string_view tag, std::span<const std::uint32_t> uids) {
  Result<std::string> set = UidSet(uids);
  if (!set.ok()) return set.status();
  Command command{std::string(tag), {}};
  command.pieces.push_back(std::string(tag).append(" UID EXPUNGE ").append(*set).append(kCrLf));
  return command;
}

}  // namespace mailgauge::imap
