#include "metrics/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/metrics.h"

namespace mailgauge::metrics {
namespace {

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

TEST(EscapingTest, HelpAndLabelValues) {
  EXPECT_EQ(EscapeHelp("a\\b\nc\"d'e"), "a\\\\b\\nc\"d'e");
  EXPECT_EQ(EscapeLabelValue("a\\b\nc\"d'e"), "a\\\\b\\nc\\\"d'e");
  EXPECT_EQ(EscapeLabelValue("证书\t"), "证书\t");

  GaugeVec vec("weird", "line one\nback\\slash \"quoted\"", {"v"});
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
  for (double v : {0.125, 0.25, 3.0}) plain.Observe(v);
  HistogramVec labelled("rtt_seconds", "Round trip", {"mx"}, MakeBucketBounds({1}));
  labelled.WithLabelValues({"b \"q\""}).Observe(2);
  labelled.WithLabelValues({"a"}).Observe(0.5);
  CounterVec sent("sent_total", "Messages sent", {"mx", "result"});
  sent.WithLabelValues({"a", "ok"}).Add(3);
  Registry registry;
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

// Every help text of the probe set byte for byte, in the answer of a
// successful TLS probe.
TEST(TextFormatTest, ProbeAnswerBody) {
  ProbeMetrics p;
  p.message_sent.Set(1);
  p.tls_version_info.WithLabelValues({"772"}).Set(1);
  p.smtp_tls.Set(1);
  p.tls_cert_expire.Set(1767225600);
  p.tls_info.WithLabelValues({std::string(64, 'a')}).Set(1);
  p.success.Set(1);
  p.duration_seconds.Set(0.012345);
  p.dns_lookup_time_seconds.Set(2.5e-05);
  p.ip_protocol.Set(4);
  p.ip_addr_hash.Set(2166136261);
  Registry registry;
  ASSERT_TRUE(p.RegisterInto(registry).ok());
  auto families = registry.Gather();
  ASSERT_TRUE(families.ok());
  std::string body;
  for (const auto& f : *families) AppendTextFamily(f, body);
  EXPECT_EQ(body,
            "# HELP probe_dns_lookup_time_seconds Returns the time taken for probe dns lookup in seconds\n"
            "# TYPE probe_dns_lookup_time_seconds gauge\n"
            "probe_dns_lookup_time_seconds 2.5e-05\n"
            "# HELP probe_duration_seconds Returns how long the probe took to complete in seconds\n"
            "# TYPE probe_duration_seconds gauge\n"
            "probe_duration_seconds 0.012345\n"
            "# HELP probe_ip_addr_hash Specifies the hash of IP address. It's useful to detect if the IP address changes.\n"
            "# TYPE probe_ip_addr_hash gauge\n"
            "probe_ip_addr_hash 2.166136261e+09\n"
            "# HELP probe_ip_protocol Specifies whether probe ip protocol IP4 or IP6\n"
            "# TYPE probe_ip_protocol gauge\n"
            "probe_ip_protocol 4\n"
            "# HELP probe_message_sent Indicates if the message was sent successfully\n"
            "# TYPE probe_message_sent gauge\n"
            "probe_message_sent 1\n"
            "# HELP probe_smtp_enhanced_status_code Response smtp enhanced status code\n"
            "# TYPE probe_smtp_enhanced_status_code gauge\n"
            "probe_smtp_enhanced_status_code -1\n"
            "# HELP probe_smtp_status_code Response smtp status code\n"
            "# TYPE probe_smtp_status_code gauge\n"
            "probe_smtp_status_code -1\n"
            "# HELP probe_smtp_tls Indicates if TLS was used\n"
            "# TYPE probe_smtp_tls gauge\n"
            "probe_smtp_tls 1\n"
            "# HELP probe_success Displays whether or not the probe was a success\n"
            "# TYPE probe_success gauge\n"
            "probe_success 1\n"
            "# HELP probe_tls_cert_expire Returns the TLS cert expire in unixtime\n"
            "# TYPE probe_tls_cert_expire gauge\n"
            "probe_tls_cert_expire 1.7672256e+09\n"
            "# HELP probe_tls_info Contains certificate information\n"
            "# TYPE probe_tls_info gauge\n"
            "probe_tls_info{fingerprint_sha256=\"" + std::string(64, 'a') + "\"} 1\n"
            "# HELP probe_tls_version_info Contains the TLS version used\n"
            "# TYPE probe_tls_version_info gauge\n"
            "probe_tls_version_info{version=\"772\"} 1\n");
}

}  // namespace
}  // namespace mailgauge::metrics
