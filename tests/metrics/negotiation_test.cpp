/*
 * Checks that a scrape request's Accept and Accept-Encoding headers lead to the expected
 * exposition format, escaping scheme and body coding. The two tables feed raw header strings to
 * NegotiateFormat and NegotiateEncoding, and a third test follows the chosen format on to the
 * response's Content-Type string. No row expects an error: an empty, malformed or unsupported
 * header ends in text with underscores escaping, or in the identity coding.
 */
#include "metrics/negotiation.h"

#include <gtest/gtest.h>

#include <string>

namespace mailgauge::metrics {
namespace {

// Ends in "encoding=" so that a row can append the form name and further parameters directly. The
// parameters are joined without spaces, as a request may send them, while the response form built
// in ContentTypes has a space after each semicolon.
const std::string kProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=";

TEST(NegotiateFormatTest, Table) {
  const struct {
    // A std::string rather than a char pointer, because rows are built by concatenation and one
    // holds a NUL byte. Its explicit length of 15 keeps the ";q=1" after the NUL.
    std::string accept;
    Format format;
    const char* escaping;
  } cases[] = {
      {"", Format::kText, "underscores"},
      {"application/openmetrics-text; version=1.0.0", Format::kText, "underscores"},
      {kProto + "delimited", Format::kProtoDelimited, "underscores"},
      {kProto + "text", Format::kProtoText, "underscores"},
      {kProto + "compact-text", Format::kProtoCompactText, "underscores"},
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", Format::kText,
       "underscores"},
      {kProto + "bogus", Format::kText, "underscores"},
      {"text/plain", Format::kText, "underscores"},
      {"text/plain;version=0.0.4", Format::kText, "underscores"},
      // Text of another version is passed over, so the protobuf range wins.
      {"text/plain;version=1.0.0, " + kProto + "delimited", Format::kProtoDelimited,
       "underscores"},
      // Escaping comes from every range tried up to and including the chosen one.
      {"application/openmetrics-text; version=1.0.0; escaping=allow-utf-8, text/plain; version=0.0.4",
       Format::kText, "allow-utf-8"},
      {kProto + "delimited;escaping=values", Format::kProtoDelimited, "values"},
      {"text/plain;escaping=dots", Format::kText, "dots"},
      {"text/plain;escaping=bogus", Format::kText, "underscores"},
      {"text/plain, application/openmetrics-text;escaping=dots", Format::kText, "underscores"},
      {"application/json;escaping=values", Format::kText, "values"},
      // Quality first, whatever the header order.
      {"text/plain;q=0.5, " + kProto + "delimited", Format::kProtoDelimited, "underscores"},
      {kProto + "delimited;q=0.2, text/plain;q=0.3", Format::kText, "underscores"},
      // At equal quality: concrete type, then concrete subtype, before wildcards.
      {"*/*;escaping=dots, text/plain", Format::kText, "underscores"},
      {"text/*;escaping=dots, text/plain", Format::kText, "underscores"},
      {"*/*;escaping=dots, text/*;escaping=values", Format::kText, "dots"},
      // Ties keep header order.
      {kProto + "text, " + kProto + "delimited", Format::kProtoText, "underscores"},
      {kProto + "delimited, text/plain", Format::kProtoDelimited, "underscores"},
      // Robust parsing: whitespace, case, quoted values, commas inside quotes.
      {"  APPLICATION/vnd.google.protobuf ; PROTO = \"io.prometheus.client.MetricFamily\" ; "
       "encoding=\"delimited\"  ",
       Format::kProtoDelimited, "underscores"},
      {"text/plain;foo=\"a,b;escaping=values\";escaping=dots", Format::kText, "dots"},
      // Malformed qualities count as 0 and are tried last.
      {"text/plain;q=abc, " + kProto + "delimited", Format::kProtoDelimited, "underscores"},
      {"text/plain;q=, " + kProto + "delimited;q=0.1", Format::kProtoDelimited, "underscores"},
      {"text/plain;q=nan, " + kProto + "delimited;q=0.1", Format::kProtoDelimited, "underscores"},
      {kProto + "delimited;q=7, text/plain", Format::kProtoDelimited, "underscores"},
      // Garbage of every kind falls back to text.
      {",,,;;;", Format::kText, "underscores"},
      {"/", Format::kText, "underscores"},
      {"=;=,=", Format::kText, "underscores"},
      {"text/plain;escaping=\"values", Format::kText, "underscores"},
      {"\"unterminated, text/plain", Format::kText, "underscores"},
      {std::string("text/plain\0;q=1", 15), Format::kText, "underscores"},
      {std::string(100000, ';'), Format::kText, "underscores"},
  };
  for (const auto& c : cases) {
    const FormatChoice choice = NegotiateFormat(c.accept);
    EXPECT_EQ(choice.format, c.format) << c.accept;
    EXPECT_EQ(choice.escaping, c.escaping) << c.accept;
  }
}

TEST(NegotiateFormatTest, ContentTypes) {
  EXPECT_EQ(NegotiateFormat("").ContentType(),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  // The OpenMetrics range is passed over but leaves its allow-utf-8 behind; text/plain is then
  // chosen and, naming no escaping itself, keeps it.
  EXPECT_EQ(NegotiateFormat("application/openmetrics-text;escaping=allow-utf-8,text/plain")
                .ContentType(),
            "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
  const std::string proto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  for (const char* form : {"delimited", "text", "compact-text"}) {
    EXPECT_EQ(NegotiateFormat(kProto + form).ContentType(),
              proto + form + "; escaping=underscores");
  }
}

// Equal qualities go to identity, in either header order, so gzip has to be strictly preferred. In
// "gzip;q=0.8, *;q=0.5" the wildcard gives identity 0.5 and gzip wins, while "*;q=0.5, gzip;q=0.5"
// is a tie. With plain "gzip", the unlisted identity does not compete. Identity is also the last
// resort, even for "identity;q=0".
TEST(NegotiateEncodingTest, Table) {
  const struct {
    const char* accept_encoding;
    Coding coding;
  } cases[] = {
      {"", Coding::kIdentity},
      {"gzip", Coding::kGzip},
      {"gzip, identity", Coding::kIdentity},
      {"identity, gzip", Coding::kIdentity},
      {"*", Coding::kIdentity},
      {"identity;q=0.5, gzip", Coding::kGzip},
      {"gzip;q=0", Coding::kIdentity},
      {"identity;q=0", Coding::kIdentity},
      {"gzip;q=0.8, *;q=0.5", Coding::kGzip},
      {"*;q=0.5, gzip;q=0.5", Coding::kIdentity},
      {"deflate, br", Coding::kIdentity},
      {"gzip, deflate, br", Coding::kGzip},
      {"GZip", Coding::kGzip},
      {"  gzip ; q = 0.9 ", Coding::kGzip},
      {"gzip;q=abc", Coding::kIdentity},
      {"gzip;q=1.5, identity", Coding::kIdentity},
      {"gzip;level=9", Coding::kGzip},
      {"x/gzip", Coding::kIdentity},
      {",,;;==", Coding::kIdentity},
      {"\"gzip", Coding::kIdentity},
  };
  for (const auto& c : cases) {
    // The header is printed on failure because the rows carry no name, and EXPECT lets the
    // remaining rows run.
    EXPECT_EQ(NegotiateEncoding(c.accept_encoding), c.coding) << c.accept_encoding;
  }
}

}  // namespace
}  // namespace mailgauge::metrics
