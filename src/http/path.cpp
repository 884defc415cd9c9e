#include "http/path.h"

#include <algorithm>
#include <optional>

#include <boost/url/authority_view.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "util/clean_path.h"

namespace mailgauge::http {

namespace urls = boost::urls;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded where they are well formed; a "%" that does not
// start one stands for itself, so a stray "%" cannot make a path unroutable.
std::string DecodePath(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// "path?query" split at the first "?".
Target SplitPathAndQuery(std::string_view target) {
  Target out;
  std::size_t question = target.find('?');
  out.path = DecodePath(target.substr(0, question));
  if (question != std::string_view::npos) out.raw_query = std::string(target.substr(question + 1));
  return out;
}

// A letter, then letters, digits, "+", "-" or ".".
bool IsScheme(std::string_view scheme) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !alpha(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// What follows the scheme and the authority of an absolute-form target:
// "/a?x=1" of "http://host/a?x=1", "?x=1" of "http://host?x=1", "x" of
// "mailto:x". The path may thus be empty or not start with "/"; cleaning
// makes a path of it, and the client is redirected there. Nothing when the
// target has no scheme or a malformed authority.
std::optional<std::string_view> PathAndQueryOfAbsoluteForm(std::string_view target) {
  std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || !IsScheme(target.substr(0, colon))) return std::nullopt;
  std::string_view rest = target.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?");
    if (!urls::parse_authority(rest.substr(0, end))) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return rest;
}

}  // namespace

Result<Target> ParseTarget(std::string_view target) {
  // What HTTP/1.1 can carry in a request line: no blanks, no control bytes.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return Status::Error("malformed request target");
  }
  if (!target.empty() && target.front() == '/') return SplitPathAndQuery(target);
  if (auto rest = PathAndQueryOfAbsoluteForm(target)) return SplitPathAndQuery(*rest);
  return Status::Error("malformed request target");  // "*", "127.0.0.1:80", empty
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
  std::string clean = path.starts_with('/') ? util::CleanPath(path) : util::CleanPath("/" + std::string(path));
  // A trailing slash is part of the request's meaning (a subtree).
  if (path.ends_with('/') && clean.size() > 1) clean += '/';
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
