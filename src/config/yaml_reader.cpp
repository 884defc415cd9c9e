/*
 * Checks and parses a YAML text, then gives a reading callback typed access to its nodes while
 * collecting problems. ReadDocument refuses bad bytes, loads the text, runs the callback with a
 * fresh YamlReader and turns what was recorded into a Status. VisitMapping resolves merge keys,
 * then keeps the key path and key marks in step with the pair being visited; the Read methods and
 * the recording methods rely on that path to say where a problem is. A value of the wrong kind is
 * recorded and reading goes on, while a FatalReadError leaves the callback at once and replaces
 * the collected mismatches.
 */
#include "config/yaml_reader.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <set>

#include "config/duration.h"
#include "util/frozen_texts.h"
#include "util/utf8.h"

namespace mailgauge::config::detail {
namespace {

// How the document wrote a scalar: plain scalars are resolved by their text,
// quoted and block scalars are always text, explicit core tags say the kind.
enum class ScalarKind { kPlain, kText, kNumber, kBool };

// yaml-cpp gives a quoted or block scalar the tag "!" and a plain one "?". Thus 5 is plain and may
// be a number, "5" in quotes is text, and a tag not listed here is treated as plain.
ScalarKind KindOf(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarKind::kText;
  if (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float") return ScalarKind::kNumber;
  if (tag == "tag:yaml.org,2002:bool") return ScalarKind::kBool;
  return ScalarKind::kPlain;
}

// Whole words in the listed spellings only: "Yes" is true, but "yEs" is no boolean.
std::optional<bool> ResolveBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                               "y",    "Y",    "on",   "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO",
                                                "n",     "N",     "off",   "Off", "OFF"};
  for (std::string_view word : kTrue) {
    if (text == word) return true;
  }
  for (std::string_view word : kFalse) {
    if (text == word) return false;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An integer in decimal, 0x hexadecimal, 0o octal or 0b binary; nullopt when
// the text is not one or does not fit.
std::optional<std::int64_t> ResolveInteger(std::string_view text) {
  // The sign comes off before the base prefix, so "-0x10" reads as -16. A second sign is refused,
  // since from_chars takes no sign for an unsigned type.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are needed, so a bare "0x" keeps base 10 and fails at the 'x'. A
  // leading zero alone does not mean octal: "010" is 10.
  if (text.size() > 2 && text[0] == '0') {
    if (text[1] == 'x') base = 16;
    if (text[1] == 'o') base = 8;
    if (text[1] == 'b') base = 2;
    if (base != 10) text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negative side reaches one further: 2^63 is allowed after a minus sign, but only 2^63 - 1
  // without one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // Negates in unsigned arithmetic, because the magnitude 2^63 has no positive int64 form. For 5,
  // ~5 + 1 is 2^64 - 5, which converts to -5.
  return negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
}

// A decimal floating-point number (digits with an optional point and
// exponent), cut toward zero; nullopt when it is not one or does not fit.
std::optional<std::int64_t> ResolveCutFloat(std::string_view text) {
  // The shape is checked by hand before from_chars sees the text, because from_chars would also
  // take words such as "inf" and "nan".
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "-" do not. This
  // also proves that text[0] exists further down.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  // from_chars takes no leading '+'.
  std::string_view parse = text[0] == '+' ? text.substr(1) : text;
  double value = 0;
  auto [end, error] = std::from_chars(parse.data(), parse.data() + parse.size(), value);
  if (error != std::errc() || end != parse.data() + parse.size()) return std::nullopt;
  constexpr double kTwo63 = 9223372036854775808.0;
  // The upper bound is strict because 2^63 itself does not fit in an int64. Casting a double
  // outside the range is undefined, so the test must come before the cast.
  if (!(value >= -kTwo63 && value < kTwo63)) return std::nullopt;
  // The cast drops the fraction: "1.9" gives 1, "-2.7" gives -2 and "1.5e3" gives 1500.
  return static_cast<std::int64_t>(value);
}

// The integer form goes first to keep every digit: 9007199254740993 stays exact, while a double
// would round it to 9007199254740992.
std::optional<std::int64_t> ResolveNumber(std::string_view text) {
  if (auto integer = ResolveInteger(text)) return integer;
  return ResolveCutFloat(text);
}

// The value as a mismatch message shows it.
std::string Describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      break;
    default:
      return "a null value";
  }
  // Counts bytes of the value, not of the escaped output. Line breaks and control characters are
  // replaced so that one value cannot spread a message over several lines.
  constexpr std::size_t kShown = 40;
  const std::string& text = node.Scalar();
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kShown) out += "...";
  out += '"';
  return out;
}

// A merge key: "<<" written plain (or tagged !!merge); quoted, it is an
// ordinary key.
bool IsMergeKey(const YAML::Node& key) {
  if (!key.IsScalar() || key.Scalar() != "<<") return false;
  const std::string& tag = key.Tag();
  return tag == "?" || tag == "tag:yaml.org,2002:merge";
}

// The name a reader knows a key by (see VisitMapping); nothing for a key that
// is not text.
std::optional<std::string> KeyName(const YAML::Node& key) {
  if (key.IsScalar()) return key.Scalar();
  if (key.IsNull()) return std::string();
  return std::nullopt;
}

// Where the text first breaks the rules for a YAML stream of ours: a NUL byte
// or a byte sequence that is not UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included). Nothing when the text is clean.
struct BadByte {
  std::size_t offset;
  const char* what;
};

// Only the part before the first NUL is checked for UTF-8, so an invalid sequence found there
// always comes first and is the one to report. Offsets into that part are also offsets into the
// whole text.
std::optional<BadByte> FindBadByte(std::string_view text) {
  const std::size_t nul = text.find('\0');
  const std::size_t invalid = util::FindInvalidUtf8(text.substr(0, nul));
  if (invalid != std::string_view::npos) return BadByte{invalid, "invalid UTF-8"};
  if (nul != std::string_view::npos) return BadByte{nul, "NUL byte"};
  return std::nullopt;
}

}  // namespace

void YamlReader::Mismatch(const YAML::Node& node, std::string_view wanted) {
  Invalid(node, Describe(node) + " is not " + std::string(wanted));
}

void YamlReader::Invalid(const YAML::Node& node, std::string_view what) { Record(node.Mark(), what); }

void YamlReader::InvalidKey(std::string_view what) {
  Record(key_marks_.empty() ? YAML::Mark::null_mark() : key_marks_.back(), what);
}

Place YamlReader::PlaceAt(const YAML::Mark& mark) const {
  Place place;
  // yaml-cpp counts lines from 0, messages from 1; 0 is left to mean that no position is known.
  place.line = mark.is_null() ? 0 : mark.line + 1;
  // Parts are joined by dots, but an index goes straight after its list: "tls_server_config",
  // "cipher_suites" and "[1]" give "tls_server_config.cipher_suites[1]".
  for (const std::string& part : path_) {
    // An empty key ("" or a null key) is a part too; it shows as "".
    if (!place.key_path.empty() && !part.starts_with('[')) place.key_path += '.';
    place.key_path += part.empty() ? "\"\"" : part;
  }
  return place;
}

Place YamlReader::PlaceOf(const YAML::Node& node) const { return PlaceAt(node.Mark()); }

void YamlReader::Record(const YAML::Mark& mark, std::string_view what) {
  mismatches_.push_back(DescribeAt(PlaceAt(mark), what));
}

void YamlReader::Warn(const YAML::Node& node, std::string message) {
  warnings_.push_back(Warning{PlaceOf(node), std::move(message)});
}

std::string DescribeAt(const Place& place, std::string_view what) {
  std::string message = "line " + std::to_string(place.line) + ": ";
  if (!place.key_path.empty()) message += place.key_path + ": ";
  message += what;
  return message;
}

// The scalar's kind is not looked at, so an unquoted 5 or true is taken as the text it was written
// as. On a mismatch the output keeps its former value.
void YamlReader::ReadText(const YAML::Node& node, std::string& out) {
  if (node.IsNull()) {
    out.clear();
  } else if (node.IsScalar()) {
    out = node.Scalar();
  } else {
    Mismatch(node, "text");
  }
}

void YamlReader::ReadInt(const YAML::Node& node, std::int64_t& out) {
  if (node.IsNull()) {
    out = 0;
    return;
  }
  if (node.IsScalar()) {
    const ScalarKind kind = KindOf(node);
    // Quoted text and values tagged as booleans are refused even when their characters spell a
    // number.
    if (kind == ScalarKind::kPlain || kind == ScalarKind::kNumber) {
      if (auto number = ResolveNumber(node.Scalar())) {
        out = *number;
        return;
      }
    }
  }
  Mismatch(node, "an integer");
}

void YamlReader::ReadBool(const YAML::Node& node, bool& out) {
  if (node.IsNull()) {
    out = false;
    return;
  }
  if (node.IsScalar()) {
    const ScalarKind kind = KindOf(node);
    if (kind == ScalarKind::kPlain || kind == ScalarKind::kBool) {
      if (auto value = ResolveBool(node.Scalar())) {
        out = *value;
        return;
      }
    }
  }
  Mismatch(node, "a boolean");
}

void YamlReader::ReadDuration(const YAML::Node& node, std::chrono::nanoseconds& out) {
  if (node.IsNull()) {
    out = std::chrono::nanoseconds{0};
    return;
  }
  if (node.IsScalar()) {
    const ScalarKind kind = KindOf(node);
    // A bare number counts nanoseconds.
    if (kind == ScalarKind::kPlain || kind == ScalarKind::kNumber) {
      // The number goes first, so a plain 1.5 is cut to 1 nanosecond. A quoted number skips this
      // step and is offered only to ParseDuration.
      if (auto number = ResolveNumber(node.Scalar())) {
        out = std::chrono::nanoseconds{*number};
        return;
      }
    }
    if (kind == ScalarKind::kPlain || kind == ScalarKind::kText) {
      if (auto parsed = ParseDuration(node.Scalar())) {
        out = *parsed;
        return;
      }
    }
  }
  Mismatch(node, "a duration");
}

void YamlReader::ReadTLSVersion(const YAML::Node& node, std::uint16_t& out) {
  if (node.IsNull()) {
    out = 0;
    return;
  }
  if (!node.IsScalar()) {
    Mismatch(node, "text");
    return;
  }
  struct Version {
    std::string_view word;
    std::uint16_t number;
  };
  // These are the version numbers of the TLS protocol itself. They rise with the version, so
  // callers can compare them directly.
  static constexpr Version kVersions[] = {
      {"TLS10", 0x0301}, {"TLS11", 0x0302}, {"TLS12", 0x0303}, {"TLS13", 0x0304}};
  const std::string& word = node.Scalar();
  for (const Version& version : kVersions) {
    if (version.word == word) {
      out = version.number;
      return;
    }
  }
  // ReadDocument catches this and reports only this message, without a line and without the
  // mismatches collected so far.
  throw FatalReadError{std::string(texts::kUnknownTlsVersion) + word};
}

void YamlReader::ReadIntList(const YAML::Node& node, std::vector<std::int64_t>& out) {
  if (node.IsNull()) {
    out.clear();
    return;
  }
  if (!node.IsSequence()) {
    Mismatch(node, "a sequence");
    return;
  }
  std::vector<std::int64_t> list;
  std::size_t index = 0;
  for (const YAML::Node& element : node) {
    // The index is part of the path while its element is read, so a message names the element; it
    // must be popped again before the next one.
    path_.push_back("[" + std::to_string(index++) + "]");
    const std::size_t before = mismatches_.size();
    std::int64_t value = 0;
    ReadInt(element, value);
    // An element that fails is left out instead of being stored as 0. The count is compared
    // because ReadInt reports failure only by recording it.
    if (mismatches_.size() == before) list.push_back(value);
    path_.pop_back();
  }
  // Replaced as a whole, so a repeated key does not add to the earlier list.
  out = std::move(list);
}

void YamlReader::ReadScalarList(const YAML::Node& node, std::string_view what,
                                const std::function<std::string(const std::string&)>& take) {
  if (!node.IsSequence()) {
    Mismatch(node, "a sequence");
    return;
  }
  std::size_t index = 0;
  for (const YAML::Node& element : node) {
    path_.push_back("[" + std::to_string(index++) + "]");
    // A null element is not a scalar either, so it is reported here and never reaches the
    // callback.
    if (!element.IsScalar()) {
      Mismatch(element, what);
    } else if (std::string why = take(element.Scalar()); !why.empty()) {
      Mismatch(element, std::string(what) + " (" + why + ")");
    }
    path_.pop_back();
  }
}

void YamlReader::ReadTextMap(const YAML::Node& node, std::map<std::string, std::string>& out) {
  if (node.IsNull()) {
    out.clear();
    return;
  }
  // The entry is created before its value is read: a null value leaves an empty text under the
  // key, and a repeated key overwrites the earlier text.
  VisitMapping(node, [&](const std::string& key, const YAML::Node& value) { ReadText(value, out[key]); });
}

bool YamlReader::VisitMapping(const YAML::Node& node, keys::List known, const FieldVisitor& visit) {
  return VisitMapping(node, [&](const std::string& key, const YAML::Node& value) {
    if (std::find(known.begin(), known.end(), key) != known.end()) {
      visit(key, value);
    } else {
      // The other overload pushes the key's mark before calling this lambda, so back() exists. The
      // key's mark is used because an empty value has no line of its own.
      warnings_.push_back(Warning{PlaceAt(key_marks_.back()), "unknown key, ignored"});
    }
  });
}

bool YamlReader::VisitMapping(const YAML::Node& node, const FieldVisitor& visit) {
  if (!node.IsMap()) {
    Mismatch(node, "a mapping");
    return false;
  }
  std::vector<Pair> pairs;
  ResolveMerges(node, pairs);
  for (const auto& [key, value] : pairs) {
    std::string name;
    if (key.IsScalar()) {
      name = key.Scalar();
    } else if (!key.IsNull()) {
      // A sequence or mapping used as a key has no name for the path, so the message carries the
      // enclosing path and the pair is skipped.
      Mismatch(key, "text");
      continue;
    }
    // Path and mark are pushed and popped together around the visit, so nested visits see every
    // enclosing key. A throwing visitor skips the pops, which is harmless when the exception ends
    // the read, as it does in ReadDocument.
    path_.push_back(name);
    key_marks_.push_back(key.Mark());
    visit(name, value);
    key_marks_.pop_back();
    path_.pop_back();
  }
  return true;
}

void YamlReader::ResolveMerges(const YAML::Node& map, std::vector<Pair>& out) {
  std::vector<Pair> own;
  YAML::Node merge_value;  // of the last merge key: a repeated key's later value wins
  bool has_merge = false;
  for (const auto& pair : map) {
    if (IsMergeKey(pair.first)) {
      merge_value = pair.second;
      has_merge = true;
    } else {
      own.emplace_back(pair.first, pair.second);
    }
  }
  if (!has_merge) {
    out.insert(out.end(), own.begin(), own.end());
    return;
  }

  std::vector<YAML::Node> sources;
  // Stands in the path only while the merge value's own form is checked, so such problems are
  // shown under "<<".
  path_.push_back("<<");
  if (merge_value.IsMap()) {
    sources.push_back(merge_value);
  } else if (merge_value.IsSequence()) {
    for (const YAML::Node& element : merge_value) {
      if (element.IsMap()) {
        sources.push_back(element);
      } else {
        Mismatch(element, "a mapping to merge");
      }
    }
  } else {
    Mismatch(merge_value, "a mapping or a sequence of mappings to merge");
  }
  path_.pop_back();

  // The mapping's own keys win over merged ones, whatever their place; of
  // the merged mappings, an earlier one wins over a later one. A mapping
  // merged into itself (through an alias) has nothing more to give.
  if (merging_.size() >= kMaxMergeDepth) {
    path_.push_back("<<");
    Invalid(merge_value, "merges nested more than " + std::to_string(kMaxMergeDepth) + " deep");
    path_.pop_back();
    sources.clear();
  }
  merging_.push_back(map);
  // Holds the names settled so far. With own key a and sources {a: 2, b: 3} and {b: 4, c: 5}, it
  // starts as {a}; the first source gives b: 3, the second only c: 5, and the own a follows last.
  std::set<std::string> taken;
  for (const Pair& pair : own) {
    if (auto name = KeyName(pair.first)) taken.insert(*name);
  }
  for (const YAML::Node& source : sources) {
    // is() compares identity, not content, so two separate mappings with equal pairs are not
    // mistaken for a cycle.
    const bool cycle = std::any_of(merging_.begin(), merging_.end(),
                                   [&](const YAML::Node& active) { return active.is(source); });
    if (cycle) continue;
    // An anchor merged many times over is resolved once: "<<: [*a, *a]"
    // level upon level would otherwise cost twice as much at every level.
    const std::vector<Pair>* merged = nullptr;
    for (const auto& [resolved_map, pairs] : resolved_) {
      if (resolved_map.is(source)) merged = &pairs;
    }
    if (merged == nullptr) {
      std::vector<Pair> pairs;
      // The recursion may add entries to resolved_ itself, so the result is built in a local list
      // and stored only afterwards.
      ResolveMerges(source, pairs);
      resolved_.emplace_back(source, std::move(pairs));
      merged = &resolved_.back().second;
    }
    // Kept apart from taken until the source is done. A key repeated inside one source thus passes
    // each time, and the later value wins on the visit, as it does in a mapping read directly.
    std::set<std::string> given;
    for (const Pair& pair : *merged) {
      auto name = KeyName(pair.first);
      // A key that is not text has no name to compare; it is passed on, and VisitMapping reports
      // it.
      if (name && taken.contains(*name)) continue;
      if (name) given.insert(*name);
      out.push_back(pair);
    }
    taken.insert(given.begin(), given.end());
  }
  merging_.pop_back();
  // Own pairs go last and all of them are kept, repeated keys included, so that a visitor meets
  // the later value last.
  out.insert(out.end(), own.begin(), own.end());
}

Status YamlReader::Finish() const { return Mismatches(mismatches_); }

Status Mismatches(const std::vector<std::string>& problems) {
  if (problems.empty()) return Status::Ok();
  std::string message = problems.size() == 1 ? "yaml: type mismatch: " : "yaml: type mismatches: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) message += "; ";
    message += problems[i];
  }
  return Status::Error(std::move(message));
}

Status ReadDocument(const std::string& text, const std::function<void(YamlReader&, const YAML::Node&)>& read,
                    bool eof_without_document, std::vector<Warning>* warnings) {
  // The YAML parser would read past a NUL byte or a broken UTF-8 sequence
  // and load whatever it made of them.
  if (auto bad = FindBadByte(text)) {
    const std::string_view before = std::string_view(text).substr(0, bad->offset);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t column = bad->offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return Status::Error("yaml: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                         bad->what + " in the file");
  }
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& error) {
    if (error.mark.is_null()) return Status::Error("yaml: " + error.msg);
    return Status::Error("yaml: line " + std::to_string(error.mark.line + 1) + ", column " +
                         std::to_string(error.mark.column + 1) + ": " + error.msg);
  } catch (const std::exception& error) {
    return Status::Error(std::string("yaml: ") + error.what());
  }

  // A null root never reaches the callback, so the caller's record keeps the values it had.
  if (root.IsNull()) {
    // Only a text without any document yields a root with no position; an
    // explicit empty document ("---") has one.
    if (eof_without_document && root.Mark().is_null()) return Status::Error("EOF");
    return Status::Ok();
  }

  YamlReader reader;
  Status status = Status::Ok();
  try {
    read(reader, root);
    status = reader.Finish();
  } catch (const FatalReadError& error) {
    status = Status::Error(error.message);
  } catch (const std::exception& error) {
    status = Status::Error(std::string("yaml: ") + error.what());
  }
  // Done after the handlers, so the warnings collected before a failure reach the caller too.
  if (warnings) warnings->insert(warnings->end(), reader.warnings().begin(), reader.warnings().end());
  return status;
}

}  // namespace mailgauge::config::detail
