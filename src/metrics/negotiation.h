// Content negotiation for the exposition: the format from an Accept header and
// the content coding from an Accept-Encoding header. Pure functions over
// header values; malformed headers never fail, they just match less. Safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace mailgauge::metrics {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

struct FormatChoice {
  Format format = Format::kText;
  // "underscores" unless a range preferred over or equal to the chosen one
  // named another known scheme.
  std::string escaping = "underscores";

  // The format's media type, then "; escaping=" and the scheme.
  std::string ContentType() const;
};

// Ranges are tried by quality, then concrete type before wildcard type and
// concrete subtype before wildcard subtype, then header order; the first that
// names a protobuf form or text 0.0.4 wins; nothing matching gives text.
FormatChoice NegotiateFormat(std::string_view accept);

enum class Coding { kIdentity, kGzip };

// Offers identity then gzip; an entry with a strictly greater quality whose
// coding is "*" or the offer makes that offer the best. A best quality of 0,
// or no match, gives identity.
Coding NegotiateEncoding(std::string_view accept_encoding);

}  // namespace mailgauge::metrics
