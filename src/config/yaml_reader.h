// The value rules shared by every reader of the configuration file.
//
// A YamlReader walks a parsed YAML document into a record: text keys take any
// non-null scalar as written; integers want a YAML number (a fraction is cut
// off); booleans want one of the YAML 1.1 words; durations take the duration
// syntax or a bare number of nanoseconds. A null value sets the zero value, a
// repeated key lets the later value win (pairs are visited in file order), and
// a key not in its level's list (config/file_keys.h) is skipped with a
// warning. A value of the wrong kind is recorded with its line and reading
// goes on; Finish() turns the records into one error.
//
// Thread safety: a YamlReader is used by one thread for one read.
#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "config/file_keys.h"
#include "util/status.h"

namespace mailgauge::config::detail {

// Ends a read at once with exactly `message` (a bad TLS version word or a
// broken tls_config rule), unlike a type mismatch, which is collected.
struct FatalReadError {
  std::string message;
};

class YamlReader {
 public:
  // Field visitor of a record: called with each key and its value.
  using FieldVisitor = std::function<void(const std::string& key, const YAML::Node& value)>;

  void ReadText(const YAML::Node& node, std::string& out);
  void ReadInt(const YAML::Node& node, std::int64_t& out);
  void ReadBool(const YAML::Node& node, bool& out);
  void ReadDuration(const YAML::Node& node, std::chrono::nanoseconds& out);
  // "TLS10".."TLS13" as 769..772; any other word throws FatalReadError.
  void ReadTLSVersion(const YAML::Node& node, std::uint16_t& out);
  void ReadIntList(const YAML::Node& node, std::vector<std::int64_t>& out);
  void ReadTextMap(const YAML::Node& node, std::map<std::string, std::string>& out);
  // Reads a sequence of scalars, handing each one's text to `take`, which
  // returns the empty text when it took the value, else why the value is
  // not `what`; that is recorded as a mismatch with the element's line. Not
  // for a null value, which the caller resets.
  void ReadScalarList(const YAML::Node& node, std::string_view what,
                      const std::function<std::string(const std::string&)>& take);

  // Reads a section. A null value resets `record` to its zero value; a mapping
  // calls `visit` for every pair whose key is a scalar, in file order, so the
  // later of two equal keys wins; anything else is a mismatch.
  // Only the keys of `known` are visited; the others are warned about.
  template <class Record>
  void ReadRecord(const YAML::Node& node, Record& record, keys::List known, const FieldVisitor& visit) {
    if (node.IsNull()) {
      record = Record{};
      return;
    }
    VisitMapping(node, known, visit);
  }

  // Visits the pairs of a mapping with text keys; false (after recording a
  // mismatch) when `node` is not a mapping. Null keys read as "". Merge keys
  // ("<<: *base", or a sequence of mappings) are resolved the YAML 1.1 way
  // first: the merged pairs come before the mapping's own, and only for keys
  // the mapping does not set itself; of several merged mappings the earlier
  // wins. This form takes any key (module names, header names).
  bool VisitMapping(const YAML::Node& node, const FieldVisitor& visit);
  // The same for a level of the file's own keys: a key not in `known` is not
  // visited, and a warning at its line names it.
  bool VisitMapping(const YAML::Node& node, keys::List known, const FieldVisitor& visit);

  std::size_t mismatch_count() const { return mismatches_.size(); }

  // Records a problem with a value that reads as its kind but cannot be
  // used, as "line N: <key path>: <message>"; it fails the read like a
  // mismatch.
  void Invalid(const YAML::Node& node, std::string_view message);
  // The same for the key being visited, at the key's line: a value left
  // empty ("key:" and nothing) has no line of its own.
  void InvalidKey(std::string_view message);

  // Records a warning about `node` under the current key path; it does not
  // fail the read.
  void Warn(const YAML::Node& node, std::string message);
  const std::vector<Warning>& warnings() const { return warnings_; }

  // Where `node` stands, under the current key path: for a check made after
  // the read.
  Place PlaceOf(const YAML::Node& node) const;

  // OK, or one error naming every mismatch with its line.
  Status Finish() const;

 private:
  using Pair = std::pair<YAML::Node, YAML::Node>;

  void Mismatch(const YAML::Node& node, std::string_view wanted);
  // The pairs of `map` with its merge keys resolved, appended to `out`.
  void ResolveMerges(const YAML::Node& map, std::vector<Pair>& out);

  // Records `what` at `mark`'s line, under the current key path.
  void Record(const YAML::Mark& mark, std::string_view what);
  Place PlaceAt(const YAML::Mark& mark) const;

  std::vector<std::string> path_;
  std::vector<YAML::Mark> key_marks_;  // of the keys being visited, innermost last
  static constexpr std::size_t kMaxMergeDepth = 32;
  std::vector<YAML::Node> merging_;  // mappings whose merge keys are being resolved
  // Merged mappings already resolved, with their pairs. A deque: the pairs
  // stay where they are while more are added.
  std::deque<std::pair<YAML::Node, std::vector<Pair>>> resolved_;
  std::vector<std::string> mismatches_;
  std::vector<Warning> warnings_;
};

// A problem found at `place`, as a mismatch message shows it:
// "line N: <key path>: <what>".
std::string DescribeAt(const Place& place, std::string_view what);

// OK when `problems` is empty, else one error naming them all, as a read's
// mismatches are named.
Status Mismatches(const std::vector<std::string>& problems);

// Parses the first YAML document of `text` and, when the document is not
// empty, runs `read` on its root; a syntax error fails before `read` runs. A
// text holding a NUL byte or bytes that are not UTF-8 is a syntax error.
// A text without any document is success, or the error "EOF" when
// `eof_without_document` is set (the stream decoder's view of an empty file).
// The reader's warnings are appended to `warnings` when it is given.
Status ReadDocument(const std::string& text, const std::function<void(YamlReader&, const YAML::Node&)>& read,
                    bool eof_without_document = false, std::vector<Warning>* warnings = nullptr);

}  // namespace mailgauge::config::detail
