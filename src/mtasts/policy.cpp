/*
 * Turns the body of an MTA-STS policy into a Policy and tells whether an MX host is covered by it.
 * ParsePolicy works line by line and stops at the first bad one; it looks for missing keys only
 * after the last line, since keys may come in any order. Patterns are stored as written, so
 * MxMatches normalizes both sides at each comparison, and PolicyCovers tries the patterns in turn.
 * IsPolicyMediaType stands apart and needs no Policy.
 */
#include "mtasts/policy.h"

#include <fmt/format.h>

#include <cctype>
#include <optional>

#include "util/ascii.h"
#include "util/quote.h"

namespace mailgauge::mtasts {
namespace {

using ascii::IsAlnum;

// At most 32 characters. Blanks are not in the set and the caller does not trim the key, so "mode
// : none" is refused.
bool IsKey(std::string_view key) {
  if (key.empty() || key.size() > 32 || !IsAlnum(key[0])) return false;
  for (char c : key) {
    if (!IsAlnum(c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// A host name of letters, digits and hyphens (a final dot allowed), after
// an optional "*." that stands for one label.
bool IsMxPattern(std::string_view pattern) {
  // Both ends are stripped before the checks, so the 253 limit applies to the bare name, and "*."
  // alone is refused as empty. A star anywhere else fails the character test.
  if (pattern.starts_with("*.")) pattern.remove_prefix(2);
  if (pattern.ends_with('.')) pattern.remove_suffix(1);
  if (pattern.empty() || pattern.size() > 253) return false;
  // Length of the current label. Zero at a dot means an empty label, as in "a..b"; the final test
  // catches a dot still left at the end, as in "a..".
  std::size_t label = 0;
  for (char c : pattern) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (IsAlnum(c) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

// Only A to Z are changed, so the locale has no say: "MX.Example.com." becomes "mx.example.com".
std::string Normalize(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Status Invalid(std::size_t line, std::string_view why) {
  return Status::Error(Status::Kind::kInvalidArgument, fmt::format("invalid MTA-STS policy: line {}: {}", line, why));
}

}  // namespace

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kEnforce: return "enforce";
    case Mode::kTesting: return "testing";
    case Mode::kNone: return "none";
  }
  return "none";
}

Result<Policy> ParsePolicy(std::string_view text) {
  if (text.size() > kMaxPolicyBytes) {
    return Status::Error(Status::Kind::kInvalidArgument,
                         fmt::format("invalid MTA-STS policy: longer than {} bytes", kMaxPolicyBytes));
  }
  Policy policy;
  bool have_version = false;
  // Optional, so that "not seen yet" differs from a real value: a max_age of 0 is accepted.
  std::optional<Mode> mode;
  std::optional<std::int64_t> max_age;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The last line may lack a line feed. npos + 1 wraps to 0, so without this test the same text
    // would come back forever.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    // Must come before the control byte check, which would otherwise refuse each CRLF line. A
    // carriage return elsewhere in the line is still refused.
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (char c : line) {
      // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
      // without the cast.
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7f) return Invalid(line_number, "control byte");
    }
    if (ascii::TrimBlanks(line).empty()) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Invalid(line_number, fmt::format("no ':' in {}", util::Quote(line)));
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = ascii::TrimBlanks(line.substr(colon + 1));
    if (!IsKey(key)) return Invalid(line_number, fmt::format("bad key {}", util::Quote(key)));
    auto twice = [&] { return Invalid(line_number, fmt::format("{} given twice", key)); };
    auto bad = [&] { return Invalid(line_number, fmt::format("bad {} {}", key, util::Quote(value))); };
    // A key that matches no branch is ignored and may repeat.
    if (key == "version") {
      if (have_version) return twice();
      if (value != "STSv1") return bad();
      have_version = true;
    } else if (key == "mode") {
      if (mode) return twice();
      if (value == "enforce") {
        mode = Mode::kEnforce;
      } else if (value == "testing") {
        mode = Mode::kTesting;
      } else if (value == "none") {
        mode = Mode::kNone;
      } else {
        return bad();
      }
    } else if (key == "max_age") {
      if (max_age) return twice();
      // Ten digits keep the sum below 10^10, far inside 64 bits, so the limit can wait until after
      // the loop. Signs fail the digit test.
      if (value.empty() || value.size() > 10) return bad();
      std::int64_t seconds = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return bad();
        seconds = seconds * 10 + (c - '0');
      }
      if (seconds > kMaxPolicyMaxAge) return bad();
      max_age = seconds;
    } else if (key == "mx") {
      if (!IsMxPattern(value)) return bad();
      policy.mx.emplace_back(value);
    }
  }
  auto missing = [](std::string_view key) {
    return Status::Error(Status::Kind::kInvalidArgument, fmt::format("invalid MTA-STS policy: no {}", key));
  };
  if (!have_version) return missing("version");
  if (!mode) return missing("mode");
  if (!max_age) return missing("max_age");
  if (policy.mx.empty() && *mode != Mode::kNone) return missing("mx");
  policy.mode = *mode;
  policy.max_age = *max_age;
  return policy;
}

bool MxMatches(std::string_view pattern, std::string_view host) {
  const std::string p = Normalize(pattern);
  const std::string h = Normalize(host);
  if (h.empty()) return false;
  if (!p.starts_with("*.")) return p == h;
  // A view into `p`, which must outlive it. For "*.example.com" the suffix has 12 characters;
  // "mx.example.com" has 14 and its first dot at 2, so it matches. "a.mx.example.com" has 16 and
  // its first dot at 1 instead of 4, so it does not.
  const std::string_view suffix = std::string_view(p).substr(1);  // ".example.com"
  if (suffix.size() < 2 || h.size() <= suffix.size() || !h.ends_with(suffix)) return false;
  return h.find('.') == h.size() - suffix.size();  // exactly one label in front
}

// The mode is not consulted. An empty list, which ParsePolicy accepts for mode none, covers no
// host.
bool PolicyCovers(const Policy& policy, std::string_view host) {
  for (const std::string& pattern : policy.mx) {
    if (MxMatches(pattern, host)) return true;
  }
  return false;
}

bool IsPolicyMediaType(std::string_view content_type) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  // Without a ';' find returns npos and the whole value is taken.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && is_space(type.front())) type.remove_prefix(1);
  while (!type.empty() && is_space(type.back())) type.remove_suffix(1);
  constexpr std::string_view kPlain = "text/plain";
  if (type.size() != kPlain.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the cast.
    if (std::tolower(static_cast<unsigned char>(type[i])) != kPlain[i]) return false;
  }
  return true;
}

}  // namespace mailgauge::mtasts
