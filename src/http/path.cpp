#include "http/path.h"

#include <optional>
#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url_view.hpp>

namespace mailgauge::http {

namespace urls = boost::urls;

namespace {

// Characters a path segment holds as they are (RFC 3986 pchar without
// percent escapes), plus "/"; a query may also hold "?".
bool PlainPathChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                         // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':   // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// The common request target ("/metrics", "/probe?target=host:25") split
// without the general parser: an origin-form target whose path has no
// escapes and no empty first segment, and whose query has no escapes. The
// answer is the one the general parser gives; anything else is left to it.
std::optional<Target> PlainOriginForm(std::string_view target) {
  if (target.empty() || target.front() != '/' || target.starts_with("//")) return std::nullopt;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  for (char c : path) {
    if (!PlainPathChar(c)) return std::nullopt;
  }
  Target out;
  out.path = std::string(path);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    for (char c : query) {
      if (!PlainPathChar(c) && c != '?') return std::nullopt;
    }
    out.raw_query = std::string(query);
  }
  return out;
}

}  // namespace

Result<Target> ParseTarget(std::string_view target) {
  if (auto plain = PlainOriginForm(target)) return std::move(*plain);
  auto parsed = urls::parse_origin_form(target);
  if (!parsed) {
    parsed = urls::parse_absolute_uri(target);
    if (!parsed) return Status::Error("malformed request target");
  }
  Target out;
  out.path = parsed->path();  // decoded
  if (parsed->has_query()) out.raw_query = std::string(parsed->encoded_query());
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Every segment after the leading "/" must be a real name; only the last
  // may be empty (a trailing slash).
  std::size_t pos = 1;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment.empty() || segment == "." || segment == "..") return false;
    pos = slash + 1;
  }
  return true;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(pos, slash - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean += '/';
    clean += segment;
  }
  // A trailing slash is part of the request's meaning (a subtree).
  if (clean.empty() || (path.back() == '/')) clean += '/';
  return clean;
}

std::string PathAndQuery(std::string_view path, std::string_view raw_query) {
  // "/" separates segments and stays; everything a segment cannot hold
  // (a backslash, "?", "#", blanks, non-ASCII bytes) is escaped.
  std::string out = urls::encode(path, urls::pchars + '/');
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

}  // namespace mailgauge::http
