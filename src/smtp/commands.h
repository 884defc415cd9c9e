// What the probe sends: command lines, the SASL PLAIN initial response, the
// fixed test message and the DATA encoding of a message text.
//
// Command lines are written without their CR LF; the connection appends it.
// Pure functions; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::smtp {

// OK unless `line` holds a carriage return or a line feed, which would let a
// name or address inject a command of its own.
Status CheckLine(std::string_view line);

// The command builders write the line into `line`, replacing what it held:
// a probe reuses one buffer for all its commands.

// "EHLO <name>" / "HELO <name>"; an empty name still gets its blank.
void EhloCommand(std::string_view name, std::string& line);
void HeloCommand(std::string_view name, std::string& line);

// "MAIL FROM:<from>", with " BODY=8BITMIME" when the server offers 8BITMIME.
void MailFromCommand(std::string_view from, bool body_8bitmime, std::string& line);
// "RCPT TO:<to>".
void RcptToCommand(std::string_view to, std::string& line);

// "AUTH PLAIN <base64>" carrying the RFC 4616 initial response with an empty
// authorisation identity: NUL, user name, NUL, password.
void AuthPlainCommand(std::string_view username, std::string_view password, std::string& line);

// The probe's message: three header lines, an empty line and one body line,
// with no line break after the body.
std::string TestMessage(std::string_view mail_from, std::string_view mail_to);

// The message text as it goes on the wire after DATA (RFC 5321 4.5.2): a
// line starting with "." gets another "." in front, a bare LF becomes CR LF,
// and the text is closed with ".": CR LF "." CR LF when it does not end with
// a line break, just "." CR LF when it does.
std::string EncodeData(std::string_view text);

// Appends to `out` what EncodeData gives for the concatenation of `pieces`,
// without building that text first.
void AppendEncodedData(std::string& out, std::initializer_list<std::string_view> pieces);

// Appends EncodeData(TestMessage(mail_from, mail_to)) to `out`.
void AppendEncodedTestMessage(std::string& out, std::string_view mail_from, std::string_view mail_to);

}  // namespace mailgauge::smtp
