/*
 * Picks the one relevant record out of a name's TXT records and turns it into an StsRecord or a
 * TlsRptRecord. Both readers go through FindRecord, which selects by version and checks field
 * syntax and names, and then apply their own rules to the values. The fields are views into the
 * caller's strings, which must stay alive and unchanged during the call; text is copied only into
 * the result. The first fault ends the reading with an error Status.
 */
#include "mtasts/records.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "util/ascii.h"
#include "util/quote.h"

namespace mailgauge::mtasts {
namespace {

using ascii::IsAlnum;

// Whether `text` opens with the lower-case `prefix`, in any letter case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A field name: a letter or digit, then up to 31 of those or '_', '-', '.'.
bool IsFieldName(std::string_view name) {
  if (name.empty() || name.size() > 32 || !IsAlnum(name[0])) return false;
  for (char c : name) {
    if (!IsAlnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// Printable ASCII other than '=' (';' cannot occur: it separates fields).
bool IsExtensionValue(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. They are refused either way.
    if (c <= 0x20 || c >= 0x7f || c == '=') return false;
  }
  return true;
}

using Field = std::pair<std::string_view, std::string_view>;

// The one record among `records` that opens with `version`, split into its
// fields after the version.
Result<std::vector<Field>> FindRecord(std::span<const std::string> records, std::string_view version,
                                      std::string_view what) {
  const std::string* found = nullptr;
  std::size_t count = 0;
  for (const std::string& record : records) {
    // The match is exact: other letter case or a leading blank makes it someone else's record. A
    // record holding nothing but the version still counts here, and the reader then reports the
    // missing field.
    if (!record.starts_with(version)) continue;
    const std::string_view after = std::string_view(record).substr(version.size());
    if (!after.empty() && after[0] != ';' && !ascii::IsBlank(after[0])) continue;  // "v=STSv10": another version
    found = &record;
    ++count;
  }
  if (count == 0) {
    return Status::Error(Status::Kind::kNotFound, fmt::format("no {} record (no TXT record opens with {})", what, version));
  }
  // Two records are refused even when they are identical.
  if (count > 1) return Status::Error(Status::Kind::kInvalidArgument, fmt::format("{} {} records", count, what));
  auto invalid = [&](std::string_view why) {
    return Status::Error(Status::Kind::kInvalidArgument,
                         fmt::format("invalid {} record {}: {}", what, util::Quote(*found), why));
  };

  // Each pass takes one ';' and the field after it. From "; id=1a;" the first pass takes "id=1a"
  // and leaves ";"; the second finds nothing after that and stops.
  std::string_view rest = std::string_view(*found).substr(version.size());
  std::vector<Field> fields;
  while (!rest.empty()) {
    rest = ascii::TrimBlanks(rest);
    if (rest.empty()) break;
    // Only the first pass can fail here, as with "v=STSv1 id=1"; later ones start at a ';'.
    if (rest[0] != ';') return invalid(fmt::format("{} after the version", util::Quote(rest)));
    rest.remove_prefix(1);
    const std::size_t end = rest.find(';');
    const std::string_view field = ascii::TrimBlanks(rest.substr(0, end));
    // The ';' stays in `rest`, so an empty `rest` means that no separator follows. That is how the
    // test below tells a final ';' from the empty field in ";;".
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (field.empty()) {
      if (rest.empty()) break;  // one final ';' is allowed
      return invalid("empty field");
    }
    // Splits at the first '=', so a URI in "rua" may contain more of them. Blanks around it are
    // not removed: "id =1" fails as a bad name.
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) return invalid(fmt::format("field {} without '='", util::Quote(field)));
    const std::string_view name = field.substr(0, equals);
    if (!IsFieldName(name)) return invalid(fmt::format("bad field name {}", util::Quote(name)));
    // The readers rely on this to see "id" or "rua" at most once. Names are compared with case, so
    // "ID" is a different field from "id".
    for (const Field& seen : fields) {
      if (seen.first == name) return invalid(fmt::format("field {} given twice", name));
    }
    fields.emplace_back(name, field.substr(equals + 1));
  }
  return fields;
}

Status InvalidField(std::string_view what, std::string_view name, std::string_view value) {
  return Status::Error(Status::Kind::kInvalidArgument,
                       fmt::format("invalid {} record: bad {} value {}", what, name, util::Quote(value)));
}

}  // namespace

Result<StsRecord> ReadStsRecord(std::span<const std::string> txt_records) {
  constexpr std::string_view kWhat = "MTA-STS";
  Result<std::vector<Field>> fields = FindRecord(txt_records, "v=STSv1", kWhat);
  if (!fields.ok()) return fields.status();
  // Stays empty until an "id" is seen. The loop does not stop there, so a bad value in a later
  // field still fails the whole record.
  std::optional<StsRecord> record;
  for (const auto& [name, value] : *fields) {
    if (name == "id") {
      if (value.empty() || value.size() > 32) return InvalidField(kWhat, name, value);
      for (char c : value) {
        if (!IsAlnum(c)) return InvalidField(kWhat, name, value);
      }
      record = StsRecord{std::string(value)};
    } else if (!IsExtensionValue(value)) {
      return InvalidField(kWhat, name, value);
    }
  }
  if (!record) return Status::Error(Status::Kind::kInvalidArgument, "invalid MTA-STS record: no id");
  return *record;
}

Result<TlsRptRecord> ReadTlsRptRecord(std::span<const std::string> txt_records) {
  constexpr std::string_view kWhat = "TLS reporting";
  Result<std::vector<Field>> fields = FindRecord(txt_records, "v=TLSRPTv1", kWhat);
  if (!fields.ok()) return fields.status();
  std::optional<TlsRptRecord> record;
  for (const auto& [name, value] : *fields) {
    // Other fields are checked but not kept. The value of "rua" skips IsExtensionValue, which
    // would refuse the '=' a URI may hold.
    if (name != "rua") {
      if (!IsExtensionValue(value)) return InvalidField(kWhat, name, value);
      continue;
    }
    record.emplace();
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view uri = ascii::TrimBlanks(rest.substr(0, comma));
      // URI schemes ignore letter case.
      const bool mailto = uri.size() > 7 && StartsWithNoCase(uri, "mailto:");
      // The sizes are the lengths of the two prefixes, so a bare "https:" with nothing after it is
      // refused.
      const bool https = uri.size() > 6 && StartsWithNoCase(uri, "https:");
      if (!mailto && !https) return InvalidField(kWhat, name, value);
      // Blanks around the URI are already trimmed, so this refuses those inside it, along with
      // control and non-ASCII bytes. A comma always separates, so a URI cannot contain one
      // literally.
      for (char c : uri) {
        if (c <= 0x20 || c >= 0x7f) return InvalidField(kWhat, name, value);
      }
      record->rua.emplace_back(uri);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Reached only when no "rua" field was present; an empty one has already failed above.
  if (!record) return Status::Error(Status::Kind::kInvalidArgument, "invalid TLS reporting record: no rua");
  return *record;
}

}  // namespace mailgauge::mtasts
