#include "http/path.h"

#include <vector>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url_view.hpp>

namespace mailgauge::http {

namespace urls = boost::urls;

Result<Target> ParseTarget(std::string_view target) {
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
