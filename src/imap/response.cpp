/*
 * Parses one complete response in a single pass from left to right, without backtracking over what
 * was read. ParseResponse picks the kind from the first byte and passes a shared Parser cursor to
 * the helpers, which fill in one Response. ParseRespText handles status responses, ParseUntagged
 * handles data, and ParseFetch with ParseSection and ParseFlags handles FETCH items. Each helper
 * expects the cursor exactly where the previous one stopped, so the order of calls follows the
 * grammar. The first error ends the parse, and its Status is returned in place of the Response.
 */
#include "imap/response.h"

#include <limits>
#include <utility>

#include "imap/reader.h"
#include "smtp/reply.h"
#include "util/ascii.h"

namespace mailgauge::imap {
namespace {

using ascii::EqualsNoCase;
using ascii::ToUpper;

// Lists inside a FETCH item (BODYSTRUCTURE) nest a few levels; this only
// stops a server that nests without end.
constexpr int kMaxDepth = 32;

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpper(c);
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Atom characters, with "\" for flags and 8-bit bytes tolerated; "[" only
// where the caller allows it (a FETCH item's name stops there).
bool IsAtomChar(char ch, bool allow_bracket) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and fail the
  // test for control characters.
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '"': case ']':
      return false;
    case '[':
      return allow_bracket;
    default:
      return true;
  }
}

// Compares exactly, so the caller must pass the name through Upper first. kNone is not an error in
// itself: ParseUntagged takes it to mean data, while ParseResponse refuses it after a tag.
Condition ConditionOf(std::string_view upper_name) {
  if (upper_name == "OK") return Condition::kOk;
  if (upper_name == "NO") return Condition::kNo;
  if (upper_name == "BAD") return Condition::kBad;
  if (upper_name == "BYE") return Condition::kBye;
  if (upper_name == "PREAUTH") return Condition::kPreauth;
  return Condition::kNone;
}

// All or nothing: "42" gives 42, but "42a" and "" give nullopt. The length check comes first, so
// the loop needs no overflow test.
std::optional<std::uint64_t> SmallNumber(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;  // 18 digits stay below 2^63
  std::uint64_t n = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// A cursor over one response. Each reader consumes what it recognises and
// returns an error naming the byte where the response stops making sense.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  bool AtEnd() const { return pos_ == in_.size(); }
  char Peek() const { return AtEnd() ? '\0' : in_[pos_]; }
  bool Take(char c) {
    // Peek returns NUL at the end as well as for a real NUL byte, so AtEnd has to be asked too;
    // otherwise Take('\0') could move pos_ past the end.
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }
  std::string_view Rest() {
    std::string_view rest = in_.substr(pos_);
    pos_ = in_.size();
    return rest;
  }

  // Reports the current pos_, so a caller that has already stepped over the offending byte must
  // step back first, as Quoted does for a line break.
  Status Fail(std::string_view what) const {
    return Status::Error(Status::Kind::kProtocol, "imap: " + std::string(what) + " at byte " +
                                                      std::to_string(pos_) + " of response " +
                                                      smtp::QuoteForError(in_));
  }
  Status Expect(char c) {
    if (Take(c)) return Status::Ok();
    // The std::string conversion matters: adding a char to a string literal would be pointer
    // arithmetic, not concatenation.
    return Fail(c == ' ' ? std::string("expected a space") : std::string("expected \"") + c + "\"");
  }
  Status ExpectEnd() const { return AtEnd() ? Status::Ok() : Fail("unexpected data"); }

  // The result is a view into the response, valid only while the caller's buffer lives; callers
  // copy what they keep. An empty match is an error, so a successful atom has at least one
  // character.
  Result<std::string_view> Atom(bool allow_bracket = false) {
    const std::size_t start = pos_;
    while (!AtEnd() && IsAtomChar(in_[pos_], allow_bracket)) ++pos_;
    if (pos_ == start) return Fail("expected an atom");
    return in_.substr(start, pos_ - start);
  }

  Result<std::uint32_t> Number32() {
    const std::size_t start = pos_;
    std::uint64_t n = 0;
    while (!AtEnd() && IsDigit(in_[pos_])) {
      n = n * 10 + static_cast<std::uint64_t>(in_[pos_] - '0');
      // Checked after every digit, while n still fits easily in 64 bits: 4294967295 passes, and
      // 4294967296 fails at its last digit however many digits follow.
      if (n > std::numeric_limits<std::uint32_t>::max()) return Fail("number out of range");
      ++pos_;
    }
    if (pos_ == start) return Fail("expected a number");
    return static_cast<std::uint32_t>(n);
  }

  // A quoted string or a literal.
  Result<std::string> String() {
    if (Peek() == '"') return Quoted();
    if (Peek() == '{' || Peek() == '~') return Literal();
    return Fail("expected a string");
  }

  // NIL, a quoted string or a literal.
  Result<std::optional<std::string>> NString() {
    // The first byte decides, so the atom NIL gives nullopt while the quoted string "NIL" gives
    // those three letters as text. An empty string "" is a value too, not nullopt.
    if (Peek() != '"' && Peek() != '{' && Peek() != '~') {
      Result<std::string_view> atom = Atom();
      if (!atom.ok()) return atom.status();
      if (!EqualsNoCase(*atom, "NIL")) return Fail("expected a string or NIL");
      return std::optional<std::string>();
    }
    Result<std::string> text = String();
    if (!text.ok()) return text.status();
    return std::optional<std::string>(std::move(*text));
  }

  // An atom or a string.
  Result<std::string> AString() {
    if (Peek() == '"' || Peek() == '{' || Peek() == '~') return String();
    Result<std::string_view> atom = Atom();
    if (!atom.ok()) return atom.status();
    return std::string(*atom);
  }

  // Any one value: NIL, a number, an atom, a string or a list of values.
  Status Skip(int depth = 0) {
    // Skip calls itself for each list level, so this bounds the stack that a response can use. The
    // outermost value has depth 0.
    if (depth > kMaxDepth) return Fail("lists nested too deeply");
    if (Take('(')) {
      if (Take(')')) return Status::Ok();
      while (true) {
        if (Status s = Skip(depth + 1); !s.ok()) return s;
        if (Take(')')) return Status::Ok();
        if (Status s = Expect(' '); !s.ok()) return s;
      }
    }
    if (Peek() == '"' || Peek() == '{' || Peek() == '~') return String().status();
    return Atom(true).status();
  }

 private:
  Result<std::string> Quoted() {
    ++pos_;  // the opening quote
    std::string out;
    while (!AtEnd()) {
      // The cursor moves on with every byte read, so when the closing quote returns `out`, pos_ is
      // already behind it.
      const char c = in_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        // Only a backslash or a quote may follow a backslash, which is then dropped: the bytes
        // "a\"b" in quotes give a"b.
        if (AtEnd() || (in_[pos_] != '\\' && in_[pos_] != '"')) return Fail("bad escape in quoted string");
        out += in_[pos_++];
      } else if (c == '\r' || c == '\n' || c == '\0') {
        // Steps back so that the error names the byte at fault and not the one after it.
        --pos_;
        return Fail("line break or NUL in quoted string");
      } else {
        out += c;
      }
    }
    return Fail("unterminated quoted string");
  }

  Result<std::string> Literal() {
    const std::size_t start = pos_;
    Take('~');
    if (!Take('{')) return Fail("expected \"{\"");
    std::size_t end = in_.find('}', pos_);
    if (end == std::string_view::npos) return Fail("unterminated literal length");
    // Uses the same function as the reader, so both take the same count from a given length
    // marker, "{5}" and "{5+}" alike.
    const std::int64_t n = AnnouncedLiteral(in_.substr(start, end + 1 - start));
    if (n < 0) return Fail("malformed literal length");
    pos_ = end + 1;
    // A strict match is enough because ResponseReader writes CR LF here even when the server sent
    // a bare LF.
    if (in_.substr(pos_, 2) != "\r\n") return Fail("expected CR LF after literal length");
    pos_ += 2;
    // Must come before substr, which would silently shorten the value instead of failing. It also
    // refuses the INT64_MAX that AnnouncedLiteral gives for an oversized count.
    if (static_cast<std::uint64_t>(n) > in_.size() - pos_) return Fail("literal longer than the response");
    // Copied by count alone, so quotes, line breaks and NUL within the octets are kept as data.
    std::string out(in_.substr(pos_, static_cast<std::size_t>(n)));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// [SP] ["[" code "]"] [SP] text, after the condition's keyword.
Status ParseRespText(Parser& p, Response& r) {
  if (p.AtEnd()) return Status::Ok();  // "A1 OK" with no text at all
  if (Status s = p.Expect(' '); !s.ok()) return s;
  // For "* OK [UIDVALIDITY 3857529045] UIDs valid" the code's name is UIDVALIDITY, its argument
  // "3857529045" is also stored as number, and the text is "UIDs valid".
  if (p.Take('[')) {
    Result<std::string_view> name = p.Atom();
    if (!name.ok()) return name.status();
    r.code.name = Upper(*name);
    if (p.Take(' ')) {
      std::string argument;
      while (!p.AtEnd() && p.Peek() != ']') {
        // ResponseReader leaves a line break inside a response only after a literal's length, and
        // the argument is read as plain text, without literals.
        if (p.Peek() == '\r' || p.Peek() == '\n') return p.Fail("line break in response code");
        argument += p.Peek();
        p.Take(p.Peek());
      }
      r.code.number = SmallNumber(argument);
      if (r.code.name == "CAPABILITY") {
        std::size_t start = 0;
        while (start < argument.size()) {
          std::size_t end = argument.find(' ', start);
          if (end == std::string::npos) end = argument.size();
          // Skips the empty stretch between two spaces in a row, so no empty name is added.
          if (end > start) r.code.capabilities.Add(std::string_view(argument).substr(start, end - start));
          start = end + 1;
        }
      }
      // Moved last, because the number and the capability names are both read from `argument`
      // above.
      r.code.argument = std::move(argument);
    }
    if (Status s = p.Expect(']'); !s.ok()) return s;
    // The space is optional, so a code with no text after it is accepted and leaves the text
    // empty.
    p.Take(' ');
  }
  r.text = std::string(p.Rest());
  return Status::Ok();
}

Status ParseCapabilities(Parser& p, Capabilities& out) {
  while (p.Take(' ')) {
    // Without this, Atom would fail at the end of the response. A bare "* CAPABILITY" never enters
    // the loop and gives an empty set.
    if (p.AtEnd()) break;  // a trailing space
    Result<std::string_view> name = p.Atom(true);
    if (!name.ok()) return name.status();
    out.Add(*name);
  }
  return p.ExpectEnd();
}

// "[" section-spec [SP "(" field *(SP field) ")"] "]"
Status ParseSection(Parser& p, BodySection& section) {
  if (Status s = p.Expect('['); !s.ok()) return s;
  std::string spec;
  // Stops at the first byte that cannot belong to the spec and leaves it for the checks below, so
  // BODY[] gives an empty spec and a stray byte fails at Expect(']').
  while (!p.AtEnd() && p.Peek() != ']' && p.Peek() != ' ' && IsAtomChar(p.Peek(), false)) {
    spec += ToUpper(p.Peek());
    p.Take(p.Peek());
  }
  section.spec = std::move(spec);
  if (p.Take(' ')) {
    if (Status s = p.Expect('('); !s.ok()) return s;
    while (!p.Take(')')) {
      // Only the second and later names need a space before them. The fields of [HEADER.FIELDS
      // (Subject "X-Id")] become Subject and X-Id, without quotes and in the case sent.
      if (!section.fields.empty()) {
        if (Status s = p.Expect(' '); !s.ok()) return s;
      }
      Result<std::string> field = p.AString();
      if (!field.ok()) return field.status();
      section.fields.push_back(std::move(*field));
    }
  }
  return p.Expect(']');
}

Status ParseFlags(Parser& p, std::vector<std::string>& flags) {
  if (Status s = p.Expect('('); !s.ok()) return s;
  while (!p.Take(')')) {
    // An empty vector means that no flag has been read yet, so the caller must pass `flags` empty;
    // ParseFetch clears it first. A second FLAGS item therefore replaces the first.
    if (!flags.empty()) {
      if (Status s = p.Expect(' '); !s.ok()) return s;
    }
    Result<std::string_view> flag = p.Atom();
    if (!flag.ok()) return flag.status();
    flags.emplace_back(*flag);
  }
  return Status::Ok();
}

// "(" item SP value *(SP item SP value) ")", items in any order.
Status ParseFetch(Parser& p, FetchData& fetch) {
  if (Status s = p.Expect('('); !s.ok()) return s;
  if (p.Take(')')) return p.ExpectEnd();
  while (true) {
    // Brackets are not allowed here, so for "BODY[HEADER]" the atom ends at "BODY" and the "[" is
    // left for ParseSection.
    Result<std::string_view> item = p.Atom();
    if (!item.ok()) return item.status();
    const std::string name = Upper(*item);
    BodySection section;
    const bool has_section = p.Peek() == '[';
    if (has_section) {
      if (Status s = ParseSection(p, section); !s.ok()) return s;
      if (p.Take('<')) {
        Result<std::uint32_t> origin = p.Number32();
        if (!origin.ok()) return origin.status();
        section.origin = *origin;
        if (Status s = p.Expect('>'); !s.ok()) return s;
      }
    }
    if (Status s = p.Expect(' '); !s.ok()) return s;
    // Both tests are needed: BODY without a section carries no octets to store, and an item such
    // as BINARY.SIZE[1] has a section but a number as its value. Both go to Skip, which moves past
    // the value without keeping it.
    if (has_section && (name == "BODY" || name == "BINARY")) {
      Result<std::optional<std::string>> value = p.NString();
      if (!value.ok()) return value.status();
      section.value = std::move(*value);
      fetch.sections.push_back(std::move(section));
    } else if (!has_section && name == "UID") {
      Result<std::uint32_t> uid = p.Number32();
      if (!uid.ok()) return uid.status();
      fetch.uid = *uid;
    } else if (!has_section && name == "FLAGS") {
      fetch.flags.clear();
      if (Status s = ParseFlags(p, fetch.flags); !s.ok()) return s;
    } else if (Status s = p.Skip(); !s.ok()) {
      return s;
    }
    // The closing parenthesis must also be the last byte of the response; anything after it is an
    // error.
    if (p.Take(')')) return p.ExpectEnd();
    if (Status s = p.Expect(' '); !s.ok()) return s;
  }
}

Status ParseUntagged(Parser& p, Response& r) {
  // Digits are atom characters too, so this test has to come before the keyword is read. "* 23
  // EXISTS" gives number 23 and name EXISTS.
  if (IsDigit(p.Peek())) {
    Result<std::uint32_t> number = p.Number32();
    if (!number.ok()) return number.status();
    r.number = *number;
    if (Status s = p.Expect(' '); !s.ok()) return s;
    Result<std::string_view> name = p.Atom();
    if (!name.ok()) return name.status();
    r.name = Upper(*name);
    if (r.name == "FETCH") {
      if (Status s = p.Expect(' '); !s.ok()) return s;
      return ParseFetch(p, r.fetch);
    }
    // Nothing may follow these three. Any other keyword after a number falls through to the end,
    // where its remaining text is kept.
    if (r.name == "EXISTS" || r.name == "EXPUNGE" || r.name == "RECENT") return p.ExpectEnd();
  } else {
    Result<std::string_view> name = p.Atom();
    if (!name.ok()) return name.status();
    r.name = Upper(*name);
    r.condition = ConditionOf(r.name);
    if (r.condition != Condition::kNone) return ParseRespText(p, r);
    if (r.name == "CAPABILITY") return ParseCapabilities(p, r.capabilities);
  }
  // Data we do not read: keep what follows the keyword.
  if (p.AtEnd()) return Status::Ok();
  if (Status s = p.Expect(' '); !s.ok()) return s;
  r.text = std::string(p.Rest());
  return Status::Ok();
}

}  // namespace

void Capabilities::Add(std::string_view name) {
  // Stored in upper case, so the exact comparison below finds duplicates in any case. Names keep
  // the order in which they first came.
  std::string upper = Upper(name);
  for (const std::string& known : names_) {
    if (known == upper) return;
  }
  names_.push_back(std::move(upper));
}

bool Capabilities::Has(std::string_view name) const {
  for (const std::string& known : names_) {
    if (EqualsNoCase(known, name)) return true;
  }
  return false;
}

// Returns the first match as a pointer into `sections`, valid only until that vector changes or
// the FetchData goes away. The section's value can still be nullopt, when the server sent NIL.
const BodySection* FetchData::HeaderFields(std::string_view field) const {
  for (const BodySection& section : sections) {
    // The exact comparison works because ParseSection upper-cases the spec. It also leaves out
    // HEADER.FIELDS.NOT, whose list names the fields that are not in the value.
    if (section.spec != "HEADER.FIELDS") continue;
    for (const std::string& name : section.fields) {
      if (EqualsNoCase(name, field)) return &section;
    }
  }
  return nullptr;
}

// The Response owns copies of all its strings, so `raw` need not outlive the call.
Result<Response> ParseResponse(std::string_view raw) {
  Parser p(raw);
  Response r;
  if (p.Take('+')) {
    r.kind = ResponseKind::kContinuation;
    p.Take(' ');  // some servers send a bare "+"
    r.text = std::string(p.Rest());
    return r;
  }
  if (p.Take('*')) {
    r.kind = ResponseKind::kUntagged;
    if (Status s = p.Expect(' '); !s.ok()) return s;
    if (Status s = ParseUntagged(p, r); !s.ok()) return s;
    return r;
  }
  r.kind = ResponseKind::kTagged;
  Result<std::string_view> tag = p.Atom();
  if (!tag.ok()) return tag.status();
  // IsAtomChar lets "+" through, so a tag such as "A+1" has to be refused here; a leading "+" was
  // already taken as a continuation above.
  if (tag->find('+') != std::string_view::npos) return p.Fail("\"+\" in tag");
  r.tag = std::string(*tag);
  if (Status s = p.Expect(' '); !s.ok()) return s;
  Result<std::string_view> name = p.Atom();
  if (!name.ok()) return name.status();
  r.name = Upper(*name);
  r.condition = ConditionOf(r.name);
  // BYE and PREAUTH are conditions too but are accepted only in untagged responses, so "A1 BYE" is
  // an error.
  if (r.condition != Condition::kOk && r.condition != Condition::kNo && r.condition != Condition::kBad) {
    return p.Fail("expected OK, NO or BAD after the tag");
  }
  if (Status s = ParseRespText(p, r); !s.ok()) return s;
  return r;
}

}  // namespace mailgauge::imap
