/*
 * Checks the text exposition format from single numbers up to a whole scrape body. Number
 * formatting and escaping are tested on their own first, then through AppendTextFamily, which
 * appends one family's HELP, TYPE and sample lines to a string. The last test takes the full path:
 * metrics are observed, registered, gathered, and written one after another into a single body.
 */
#include "metrics/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/metrics.h"

namespace mailgauge::metrics {
namespace {

// Expects the shortest digits that still identify the double, so 0.1 stays "0.1" while one third
// needs sixteen digits. Exponents from -4 to 5 are written plainly and others in scientific form
// with at least two exponent digits: 999999 stays as it is, 1000000 becomes "1e+06". Negative zero
// loses its sign.
TEST(FormatValueTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {1.5e9, "1.5e+09"},
      {1e-6, "1e-06"},
      {0.0001, "0.0001"},        // exponent -4: still plain
      {0.00012345, "0.00012345"},
      {1234567, "1.234567e+06"},
      {100000, "100000"},        // exponent 5: plain
      {999999, "999999"},
      {1000000, "1e+06"},
      {123456.5, "123456.5"},
      {4, "4"},
      {771, "771"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1712345678.123456789, "1.7123456781234567e+09"},
      {4294967295.0, "4.294967295e+09"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-1.5e-7, "-1.5e-07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.value), c.text) << c.text;
  }
}

// Both functions escape backslashes and newlines, but only label values escape double quotes,
// since those delimit the value in the output. Single quotes, tabs and UTF-8 text pass through
// unchanged.
TEST(EscapingTest, HelpAndLabelValues) {
  EXPECT_EQ(EscapeHelp("a\\b\nc\"d'e"), "a\\\\b\\nc\"d'e");
  EXPECT_EQ(EscapeLabelValue("a\\b\nc\"d'e"), "a\\\\b\\nc\\\"d'e");
  EXPECT_EQ(EscapeLabelValue("证书\t"), "证书\t");

  GaugeVec vec("weird", "line one\nback\\slash \"quoted\"", {"v"});
  // The label value ends in a quote, a backslash and a real newline, which must come out as three
  // separate two-character escapes.
  vec.WithLabelValues({"say \"hi\"\\\n"}).Set(2);
  std::string out;
  AppendTextFamily(*vec.Collect(), out);
  EXPECT_EQ(out,
            "# HELP weird line one\\nback\\\\slash \"quoted\"\n"
            "# TYPE weird gauge\n"
            "weird{v=\"say \\\"hi\\\"\\\\\\n\"} 2\n");
}

TEST(TextFormatTest, HistogramsAndLabelledCounters) {
  Histogram plain("delivery_seconds", "How long a delivery took", {0.25, 1, 2.5e6});
  // Bounds are inclusive and bucket counts cumulative. 0.125 and 0.25 both count under le="0.25",
  // the le="1" bucket adds nothing and stays at 2, and 3.0 first appears under 2.5e+06. The sum is
  // 3.375.
  for (double v : {0.125, 0.25, 3.0}) plain.Observe(v);
  HistogramVec labelled("rtt_seconds", "Round trip", {"mx"}, MakeBucketBounds({1}));
  // "b" is observed before "a", yet the expected body lists "a" first, so the output does not
  // follow the order of use. The value 2 lies above the only bound, 1, and shows up just in the
  // +Inf bucket.
  labelled.WithLabelValues({"b \"q\""}).Observe(2);
  labelled.WithLabelValues({"a"}).Observe(0.5);
  CounterVec sent("sent_total", "Messages sent", {"mx", "result"});
  sent.WithLabelValues({"a", "ok"}).Add(3);
  Registry registry;
  // The list type is spelled out because the three pointers have different types, from which no
  // common element type could be deduced.
  for (const Collector* c : std::initializer_list<const Collector*>{&plain, &labelled, &sent}) {
    ASSERT_TRUE(registry.Register(*c).ok());
  }
  auto families = registry.Gather();
  ASSERT_TRUE(families.ok());
  std::string body;
  for (const auto& f : *families) AppendTextFamily(f, body);
  EXPECT_EQ(body,
            "# HELP delivery_seconds How long a delivery took\n"
            "# TYPE delivery_seconds histogram\n"
            "delivery_seconds_bucket{le=\"0.25\"} 2\n"
            "delivery_seconds_bucket{le=\"1\"} 2\n"
            "delivery_seconds_bucket{le=\"2.5e+06\"} 3\n"
            "delivery_seconds_bucket{le=\"+Inf\"} 3\n"
            "delivery_seconds_sum 3.375\n"
            "delivery_seconds_count 3\n"
            "# HELP rtt_seconds Round trip\n"
            "# TYPE rtt_seconds histogram\n"
            "rtt_seconds_bucket{mx=\"a\",le=\"1\"} 1\n"
            "rtt_seconds_bucket{mx=\"a\",le=\"+Inf\"} 1\n"
            "rtt_seconds_sum{mx=\"a\"} 0.5\n"
            "rtt_seconds_count{mx=\"a\"} 1\n"
            "rtt_seconds_bucket{mx=\"b \\\"q\\\"\",le=\"1\"} 0\n"
            "rtt_seconds_bucket{mx=\"b \\\"q\\\"\",le=\"+Inf\"} 1\n"
            "rtt_seconds_sum{mx=\"b \\\"q\\\"\"} 2\n"
            "rtt_seconds_count{mx=\"b \\\"q\\\"\"} 1\n"
            "# HELP sent_total Messages sent\n"
            "# TYPE sent_total counter\n"
            "sent_total{mx=\"a\",result=\"ok\"} 3\n");
}

}  // namespace
}  // namespace mailgauge::metrics
