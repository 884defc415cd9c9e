/*
 * Turns the Accept and Accept-Encoding values of a request into a format with an escaping scheme
 * and into a content coding. Both negotiations share ParseList, which cuts a header at commas and
 * each entry at semicolons, outside quotes, into ranges with a quality and parameters.
 * NegotiateFormat sorts the ranges by preference and takes the first it can serve, while
 * NegotiateEncoding leaves them in header order and looks for the greatest quality. ContentType
 * spells the chosen format out as a header value.
 */
#include "metrics/negotiation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace mailgauge::metrics {
namespace {

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
// Ends in "encoding=" so that ContentType can append the name of the form.
constexpr std::string_view kProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

struct Param {
  std::string name;  // lower case
  std::string value;
};

struct Range {
  std::string type;     // lower case; the whole token when it has no '/'
  std::string subtype;  // lower case
  std::vector<Param> params;
  // Stays 1 when the entry has no q parameter.
  double quality = 1;

  // The name must be given in lower case, and the first of several equal names wins. The view
  // points into this Range and must not outlive it.
  std::optional<std::string_view> Get(std::string_view name) const {
    for (const Param& p : params) {
      if (p.name == name) return p.value;
    }
    return std::nullopt;
  }
};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at `sep` outside double-quoted strings (a backslash escapes the next
// character inside quotes). An unterminated quote runs to the end.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not close the string.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is added even when empty, so the result has at least one element; ParseList
  // relies on this when it reads pieces[0].
  parts.push_back(s.substr(start));
  return parts;
}

std::string Unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // A backslash right before the closing quote has nothing to escape and is kept: "a\"b" gives
    // a"b, while "a\" gives a\.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

// A quality that cannot be read, or is not a finite number, counts as 0 so
// that a garbled range is preferred last; readable values are held to [0, 1].
double ParseQuality(std::string_view v) {
  double q = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
  // The whole value must be consumed: "0.5x" and an empty value count as 0, while "1.5" is read
  // and then held to 1.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(q)) return 0;
  return std::clamp(q, 0.0, 1.0);
}

// Parses a comma-separated list of "token;name=value;..." entries. Empty
// entries are skipped.
std::vector<Range> ParseList(std::string_view header) {
  std::vector<Range> ranges;
  for (std::string_view entry : SplitOutsideQuotes(header, ',')) {
    std::vector<std::string_view> pieces = SplitOutsideQuotes(entry, ';');
    const std::string_view token = Trim(pieces[0]);
    if (token.empty()) continue;
    Range range;
    const std::size_t slash = token.find('/');
    if (slash == std::string_view::npos) {
      range.type = Lower(token);
    } else {
      range.type = Lower(Trim(token.substr(0, slash)));
      range.subtype = Lower(Trim(token.substr(slash + 1)));
    }
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const std::string_view piece = Trim(pieces[i]);
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      // Only the name is lowered. The value keeps its case because NegotiateFormat compares the
      // mixed-case proto name exactly.
      Param param{Lower(Trim(piece.substr(0, eq))), Unquote(Trim(piece.substr(eq + 1)))};
      if (param.name.empty()) continue;
      if (param.name == "q") {
        // A repeated q overwrites the earlier one, unlike other parameters, where Get returns the
        // first.
        range.quality = ParseQuality(param.value);
      } else {
        range.params.push_back(std::move(param));
      }
    }
    ranges.push_back(std::move(range));
  }
  return ranges;
}

// A missing or unknown form gives nullopt, which makes NegotiateFormat go on to the next range.
std::optional<Format> ProtoForm(std::string_view encoding) {
  if (encoding == "delimited") return Format::kProtoDelimited;
  if (encoding == "text") return Format::kProtoText;
  if (encoding == "compact-text") return Format::kProtoCompactText;
  return std::nullopt;
}

// Only these names can replace the default scheme, so NegotiateFormat passes no other escaping
// text from the request on to ContentType.
bool IsKnownEscaping(std::string_view scheme) {
  return scheme == "allow-utf-8" || scheme == "underscores" || scheme == "dots" ||
         scheme == "values";
}

}  // namespace

std::string FormatChoice::ContentType() const {
  std::string out;
  switch (format) {
    case Format::kText:
      out = kTextType;
      break;
    case Format::kProtoDelimited:
      out = std::string(kProtoType) + "delimited";
      break;
    case Format::kProtoText:
      out = std::string(kProtoType) + "text";
      break;
    case Format::kProtoCompactText:
      out = std::string(kProtoType) + "compact-text";
      break;
  }
  return out + "; escaping=" + escaping;
}

FormatChoice NegotiateFormat(std::string_view accept) {
  std::vector<Range> ranges = ParseList(accept);
  // The sort must be stable: ranges that tie on all three tests compare as equal and so keep their
  // header order.
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    if (a.quality != b.quality) return a.quality > b.quality;
    const bool a_wild_type = a.type == "*", b_wild_type = b.type == "*";
    if (a_wild_type != b_wild_type) return b_wild_type;
    const bool a_wild_sub = a.subtype == "*", b_wild_sub = b.subtype == "*";
    if (a_wild_sub != b_wild_sub) return b_wild_sub;
    return false;
  });

  FormatChoice choice;
  for (const Range& range : ranges) {
    // Read before the range is matched, so a range that cannot be served still sets the scheme:
    // "application/json;escaping=dots, text/plain" gives text with dots. A later range tried
    // before the choice may replace it.
    if (auto scheme = range.Get("escaping"); scheme && IsKnownEscaping(*scheme)) {
      choice.escaping = std::string(*scheme);
    }
    // A missing proto parameter compares unequal to the name, so such a range is passed over.
    if (range.type == "application" && range.subtype == "vnd.google.protobuf" &&
        range.Get("proto") == "io.prometheus.client.MetricFamily") {
      if (auto form = ProtoForm(range.Get("encoding").value_or(""))) {
        choice.format = *form;
        return choice;
      }
    }
    if (range.type == "text" && range.subtype == "plain") {
      // Plain text without a version is accepted; one that asks for another version is skipped.
      const auto version = range.Get("version");
      if (!version || *version == "0.0.4") {
        choice.format = Format::kText;
        return choice;
      }
    }
  }
  choice.format = Format::kText;
  return choice;
}

Coding NegotiateEncoding(std::string_view accept_encoding) {
  const std::vector<Range> entries = ParseList(accept_encoding);
  Coding best = Coding::kIdentity;
  // Starts below 0 so that even a match of quality 0 is recorded.
  double best_quality = -1;
  for (const auto& [offer, name] : {std::pair{Coding::kIdentity, "identity"},
                                    std::pair{Coding::kGzip, "gzip"}}) {
    for (const Range& entry : entries) {
      // A coding is a bare token; ParseList left it whole in `type`.
      const bool matches = entry.subtype.empty() && (entry.type == "*" || entry.type == name);
      // Strictly greater, with identity offered first, means a tie goes to identity: "gzip" alone
      // gives gzip, but "gzip, identity" and "*" both give identity.
      if (entry.quality > best_quality && matches) {
        best = offer;
        best_quality = entry.quality;
      }
    }
  }
  return best_quality == 0 ? Coding::kIdentity : best;
}

}  // namespace mailgauge::metrics

