/*
 * Checks the answers of the metrics path: which format and coding are chosen from the Accept and
 * Accept-Encoding values, what the headers and bodies hold, and that reused answers are never
 * stale. Bodies are decoded again with zlib, the protobuf classes, protoc or promtool, so the
 * encoders are not merely compared with themselves. Cached answers are held against Expose(),
 * which encodes a registry afresh. The ServeExporterMetrics tests share the process-wide metrics
 * and one cache, so they measure changes relative to current values and put back what later tests
 * expect. The last tests cover the pool of deflate streams under sequential and concurrent use.
 */
#include "metrics/exposition.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "fixtures/temp_dir.h"
#include "metrics/gzip_pool.h"
#include "metrics/metrics.h"
#include "metrics/metrics.pb.h"
#include "metrics/text_format.h"

namespace mailgauge::metrics {
namespace {

namespace pb = io::prometheus::client;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::mailgauge::testing::TempDir;

// An Accept value asking for protobuf messages that are each preceded by their length.
// SplitDelimited() undoes that framing.
const char kDelimited[] =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

// Inflates one gzip member and fails the test if the data is cut short or followed by more bytes.
// It uses EXPECT because gtest's ASSERT macros can only return from functions without a result;
// the caller gets whatever was inflated.
std::string Gunzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window size, and adding 16 makes zlib accept the gzip wrapper only, so a
  // body in zlib or raw deflate form would fail.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // The cast is needed because zlib's input pointer is not const by default; inflate only reads
  // through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  // Leaves the loop at the end of the stream or on an error. Input that stops early also ends it,
  // because zlib reports Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) {
    char buf[4096];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // The last round usually fills only part of the buffer; avail_out tells how much of it is
    // unused.
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not one complete gzip member";
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

// Reads pairs of a varint length and a message until no further length can be read, and returns
// the messages in the order of the body.
std::vector<pb::MetricFamily> SplitDelimited(const std::string& body) {
  std::vector<pb::MetricFamily> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    // A protobuf message does not mark its own end. Without this limit the first parse would run
    // on into the next length and treat the rest of the body as its own fields.
    auto limit = in.PushLimit(static_cast<int>(size));
    pb::MetricFamily family;
    EXPECT_TRUE(family.ParseFromCodedStream(&in));
    EXPECT_TRUE(in.ConsumedEntireMessage());
    // Lifts the limit again, as otherwise the next length could not be read and the loop would end
    // after one message.
    in.PopLimit(limit);
    out.push_back(std::move(family));
  }
  // The loop ends in the same way for a finished body and for an unreadable length, so the
  // position has to show that the whole body was read.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(body.size()));
  return out;
}

// Runs a shell command, returning its exit status and combined output.
std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string output;
  // The redirection is put after the command, so it applies to the last part of a pipeline or
  // list. Callers here pass a single command.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // -1 cannot be a real exit status, so it marks a command that could not be started or, below,
  // one that did not exit normally.
  if (!pipe) return {-1, ""};
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // Waits for the command to end, so it must follow the read loop: a command with much output
  // could otherwise be cut off while still writing.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The metrics path as the server builds it: the exporter's four in a
// registry that lives as long as the process, answers reused while nothing
// is written.
ExpositionAnswer ServeExporterMetrics(std::string_view accept, std::string_view accept_encoding) {
  // Both statics are built once, on the first call, and C++ makes that hold even when several
  // threads arrive together, as in the concurrent tests below. The registry comes first because
  // the cache is constructed from it, and it is destroyed last.
  static const Registry registry = [] {
    Registry r;
    // EXPECT is used because this lambda returns a value, which rules out ASSERT.
    EXPECT_TRUE(Exporter().RegisterInto(r).ok());
    return r;
  }();
  static const CachedExposition answers(registry);
  return answers.Serve(accept, accept_encoding);
}

// Builds the full text body by hand. The stamp and the counter are read live, but the reload flag
// and the build info are written as a fixed 1, so callers must have recorded a successful reload.
// Families are in byte order, and "_" sorts before "f", which puts the
// ..._success_timestamp_seconds family before ..._successful.
std::string ExpectedExporterBody() {
  const ExporterMetrics& m = Exporter();
  return "# HELP mailgauge_build_info A metric with a constant '1' value labeled by version, "
         "revision, branch, and goversion from which mailgauge was built.\n"
         "# TYPE mailgauge_build_info gauge\n"
         "mailgauge_build_info{branch=\"\",goversion=\"" + ToolchainVersion() +
         "\",revision=\"\",version=\"1.0.0\"} 1\n"
         "# HELP mailgauge_config_last_reload_success_timestamp_seconds Timestamp of the last "
         "successful configuration reload.\n"
         "# TYPE mailgauge_config_last_reload_success_timestamp_seconds gauge\n"
         "mailgauge_config_last_reload_success_timestamp_seconds " +
         FormatValue(m.config_last_reload_success_timestamp_seconds.Value()) + "\n" +
         "# HELP mailgauge_config_last_reload_successful mailgauge config loaded successfully.\n"
         "# TYPE mailgauge_config_last_reload_successful gauge\n"
         "mailgauge_config_last_reload_successful 1\n"
         "# HELP smtp_module_unknown_total Count of unknown modules requested by probes\n"
         "# TYPE smtp_module_unknown_total counter\n"
         "smtp_module_unknown_total " + FormatValue(m.module_unknown_total.Value()) + "\n";
}

TEST(ServeExporterMetricsTest, PlainRequestGetsTheFourFamiliesAsText) {
  // Sets the flag to 1, as ExpectedExporterBody() assumes, and gives the stamp a real time for the
  // pattern below.
  UpdateConfigReloadMetrics(true);
  // Other tests in this process may already have moved the counter, so the test checks the
  // increase and not a fixed value.
  const double counted = Exporter().module_unknown_total.Value();
  Exporter().module_unknown_total.Increment();
  Exporter().module_unknown_total.Increment();
  EXPECT_EQ(Exporter().module_unknown_total.Value(), counted + 2);

  const ExpositionAnswer answer = ServeExporterMetrics("", "");
  EXPECT_EQ(answer.status, 200u);
  // Matches the complete header list, so it also shows that an uncompressed answer carries no
  // Content-Encoding.
  EXPECT_THAT(answer.headers,
              ElementsAre(std::pair<std::string, std::string>(
                  "Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=underscores")));
  EXPECT_EQ(answer.body, ExpectedExporterBody());
  // A load time is always written in exponent form with a fraction.
  EXPECT_TRUE(std::regex_search(
      answer.body,
      std::regex("\nmailgauge_config_last_reload_success_timestamp_seconds 1\\.[0-9]+e\\+09\n")))
      << answer.body;

  // A second answer is the same.
  EXPECT_EQ(ServeExporterMetrics("", "").body, answer.body);
}

TEST(ServeExporterMetricsTest, EscapingChangesOnlyTheContentType) {
  const ExpositionAnswer plain = ServeExporterMetrics("", "");
  // OpenMetrics is listed first but the answer is in the plain text format. The escaping parameter
  // of the OpenMetrics entry is still honoured, although the text entry itself has none.
  const ExpositionAnswer utf8 = ServeExporterMetrics(
      "application/openmetrics-text; version=1.0.0; escaping=allow-utf-8, text/plain; version=0.0.4",
      "");
  EXPECT_EQ(utf8.Header("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8");
  EXPECT_EQ(utf8.body, plain.body);
}

TEST(ServeExporterMetricsTest, GzipBodyInflatesToTheTextBody) {
  const ExpositionAnswer plain = ServeExporterMetrics("", "");
  const ExpositionAnswer gz = ServeExporterMetrics("", "gzip");
  EXPECT_EQ(gz.status, 200u);
  EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
  ASSERT_GE(gz.body.size(), 2u);
  // Every gzip member starts with these two bytes.
  EXPECT_EQ(gz.body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(Gunzip(gz.body), plain.body);

  // With equal weights identity wins. The next two lines cover the other cases: q=0 refuses gzip
  // altogether, and gzip without a weight counts as 1, which beats identity at 0.5.
  EXPECT_EQ(ServeExporterMetrics("", "gzip, identity").Header("Content-Encoding"), "");
  EXPECT_EQ(ServeExporterMetrics("", "gzip;q=0").body, plain.body);
  EXPECT_EQ(ServeExporterMetrics("", "identity;q=0.5, gzip").Header("Content-Encoding"), "gzip");
}

TEST(ServeExporterMetricsTest, DelimitedProtobufCarriesTheFourFamilies) {
  const ExpositionAnswer answer = ServeExporterMetrics(kDelimited, "");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.Header("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  const std::vector<pb::MetricFamily> families = SplitDelimited(answer.body);
  ASSERT_EQ(families.size(), 4u);
  EXPECT_EQ(families[0].name(), "mailgauge_build_info");
  EXPECT_EQ(families[0].type(), pb::GAUGE);
  ASSERT_EQ(families[0].metric_size(), 1);
  const pb::Metric& build = families[0].metric(0);
  // The labels are sorted by name: branch is 0, goversion 1, revision 2 and version 3.
  ASSERT_EQ(build.label_size(), 4);
  EXPECT_EQ(build.label(0).name(), "branch");
  EXPECT_EQ(build.label(1).value(), ToolchainVersion());
  EXPECT_EQ(build.label(3).value(), "1.0.0");
  EXPECT_EQ(build.gauge().value(), 1);
  EXPECT_EQ(families[1].name(), "mailgauge_config_last_reload_success_timestamp_seconds");
  EXPECT_EQ(families[2].name(), "mailgauge_config_last_reload_successful");

  const pb::MetricFamily& counter = families[3];
  EXPECT_EQ(counter.name(), "smtp_module_unknown_total");
  EXPECT_EQ(counter.help(), "Count of unknown modules requested by probes");
  EXPECT_TRUE(counter.has_type());  // COUNTER is 0 and still sent
  EXPECT_EQ(counter.type(), pb::COUNTER);
  const pb::Counter& c = counter.metric(0).counter();
  EXPECT_EQ(c.value(), Exporter().module_unknown_total.Value());
  // The creation time is split into whole seconds and the remaining nanoseconds. For example,
  // 1'500'000'000'250'000'000 ns becomes 1'500'000'000 seconds and 250'000'000 nanos.
  const auto created = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           Exporter().module_unknown_total.Created().time_since_epoch())
                           .count();
  EXPECT_EQ(c.created_timestamp().seconds(), created / 1'000'000'000);
  EXPECT_EQ(c.created_timestamp().nanos(), created % 1'000'000'000);
  // The creation time belongs in created_timestamp only; the sample itself carries no time.
  EXPECT_FALSE(counter.metric(0).has_timestamp_ms());
}

TEST(ServeExporterMetricsTest, ProtocDecodesAMessageWithOurSchema) {
  const std::string body = ServeExporterMetrics(kDelimited, "").body;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::uint32_t size = 0;
  // protoc decodes one bare message, so the length has to be taken off first. After this read the
  // stream's position equals the size of the length prefix, which is where the message begins.
  ASSERT_TRUE(in.ReadVarint32(&size));
  const std::string first = body.substr(static_cast<std::size_t>(in.CurrentPosition()), size);

  TempDir dir;
  const auto file = dir.Write("msg.bin", first);
  // The source directory macro must expand to a string literal, because it is joined with its
  // neighbours by literal concatenation.
  const auto [status, output] =
      RunCommand(std::string(MAILGAUGE_PROTOC) + " --proto_path=" MAILGAUGE_SOURCE_DIR "/src" +
          " --decode=io.prometheus.client.MetricFamily metrics/metrics.proto < " + file);
  ASSERT_EQ(status, 0) << output;
  // protoc prints a field only if it was sent, so the empty branch and revision values show that
  // empty label values are written explicitly and not left out.
  EXPECT_EQ(output,
            "name: \"mailgauge_build_info\"\n"
            "help: \"A metric with a constant \\'1\\' value labeled by version, revision, branch, "
            "and goversion from which mailgauge was built.\"\n"
            "type: GAUGE\n"
            "metric {\n"
            "  label {\n    name: \"branch\"\n    value: \"\"\n  }\n"
            "  label {\n    name: \"goversion\"\n    value: \"" + ToolchainVersion() + "\"\n  }\n"
            "  label {\n    name: \"revision\"\n    value: \"\"\n  }\n"
            "  label {\n    name: \"version\"\n    value: \"1.0.0\"\n  }\n"
            "  gauge {\n    value: 1\n  }\n"
            "}\n");
}

TEST(ServeExporterMetricsTest, ProtobufTextForms) {
  const ExpositionAnswer compact = ServeExporterMetrics(
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
      "");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Cuts the body at each line feed and moves start just past it. Text after the last line feed
  // would leave start short of the body's end, which the check below reports.
  for (std::size_t nl; (nl = compact.body.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(compact.body.substr(start, nl - start));
  }
  EXPECT_EQ(start, compact.body.size()) << "every message ends with a line feed";
  ASSERT_EQ(lines.size(), 4u) << compact.body;
  for (const std::string& line : lines) {
    pb::MetricFamily parsed;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(line, &parsed)) << line;
    // Protobuf's single-line printer puts a space after each field, and the one at the end of the
    // line must not reach the body.
    EXPECT_NE(line.back(), ' ');
  }
  EXPECT_THAT(lines[3], HasSubstr("name: \"smtp_module_unknown_total\""));
  EXPECT_THAT(lines[3], HasSubstr("type: COUNTER"));
  EXPECT_THAT(lines[3], HasSubstr("created_timestamp {"));

  const ExpositionAnswer text = ServeExporterMetrics(
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text", "");
  // The pretty form puts an empty line after each message, hence the two line feeds at the end.
  EXPECT_THAT(text.body, HasSubstr("name: \"mailgauge_config_last_reload_successful\"\n"
                                   "help: \"mailgauge config loaded successfully.\"\n"
                                   "type: GAUGE\n"
                                   "metric {\n  gauge {\n    value: 1\n  }\n}\n\n"));
}

// What the metrics path must answer: the exporter metrics exposed afresh.
ExpositionAnswer FreshExporterAnswer(std::string_view accept, std::string_view accept_encoding) {
  // A new registry for each call and no cache in between, so nothing from an earlier answer can
  // slip into the result the cached one is compared with.
  Registry registry;
  EXPECT_TRUE(Exporter().RegisterInto(registry).ok());
  return Expose(registry, accept, accept_encoding);
}

// Repeated requests may reuse an earlier encoding; every change of any of the
// four metrics must still show in the very next answer, in every form.
TEST(ServeExporterMetricsTest, AnswersFollowEveryValueChange) {
  ExporterMetrics& m = Exporter();
  // The label values must match those of the existing member exactly. Any difference would create
  // a second member, and the writes below would add a series instead of changing this one.
  GaugeValue& build = m.build_info.WithLabelValues({kVersion, "", "", ToolchainVersion()});
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"counter", [&] { m.module_unknown_total.Increment(); }},
      {"reload failed", [&] { UpdateConfigReloadMetrics(false); }},
      {"reload succeeded", [&] { UpdateConfigReloadMetrics(true); }},
      {"timestamp only", [&] { m.config_last_reload_success_timestamp_seconds.Set(1.5e9); }},
      {"build info value", [&] { build.Set(2); }},
      {"build info back", [&] { build.Set(1); }},
  };
  const std::pair<std::string_view, std::string_view> requests[] = {
      {"", ""}, {"", "gzip"}, {kDelimited, ""}, {kDelimited, "gzip"}};
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Fills the cache for every form before the change. Without this step there would be no old
    // answer to serve by mistake, and the test could not catch a stale one.
    for (const auto& [accept, coding] : requests) (void)ServeExporterMetrics(accept, coding);
    change();
    for (const auto& [accept, coding] : requests) {
      const ExpositionAnswer served = ServeExporterMetrics(accept, coding);
      const ExpositionAnswer fresh = FreshExporterAnswer(accept, coding);
      EXPECT_EQ(served.headers, fresh.headers);
      // For gzip this compares the compressed bytes, so the cached and the fresh path must also
      // compress alike.
      EXPECT_EQ(served.body, fresh.body);
    }
  }
  // Replaces the artificial 1.5e9 stamp with a real time and leaves the flag at 1, which
  // ExpectedExporterBody() relies on.
  UpdateConfigReloadMetrics(true);
}

// Any metric a service registers is served as fresh as the exporter's four:
// every write shows in the next answer, in every form.
TEST(CachedExpositionTest, AnswersFollowEveryWriteOfAnyRegisteredMetric) {
  // These metrics are declared before the registry and the cache, so they are destroyed after
  // them.
  Gauge gauge("queue_depth", "h");
  CounterVec sent("sent_total", "h", {"mx"});
  HistogramVec rtt("rtt_seconds", "h", {"mx"}, MakeBucketBounds({0.5, 2}));
  Registry registry;
  ASSERT_TRUE(Exporter().RegisterInto(registry).ok());
  for (const Collector* c : std::initializer_list<const Collector*>{&gauge, &sent, &rtt}) {
    ASSERT_TRUE(registry.Register(*c).ok());
  }
  const CachedExposition answers(registry);
  // The entries build on each other in order. Merely asking for a new counter member already
  // counts as a change, because its series then appears in the output, and the second observation
  // of 1 alters only counts and sum of an existing member.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"gauge", [&] { gauge.Set(4); }},
      {"new counter member", [&] { sent.WithLabelValues({"a"}); }},
      {"counter member", [&] { sent.WithLabelValues({"a"}).Increment(); }},
      {"histogram member", [&] { rtt.WithLabelValues({"a"}).Observe(1); }},
      {"same histogram member again", [&] { rtt.WithLabelValues({"a"}).Observe(1); }},
      {"exporter counter", [&] { Exporter().module_unknown_total.Increment(); }},
  };
  const std::pair<std::string_view, std::string_view> requests[] = {{"", ""}, {"", "gzip"}, {kDelimited, ""}};
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Every form is encoded once before the write, so that an old answer is at hand if the write
    // goes unnoticed.
    for (const auto& [accept, coding] : requests) (void)answers.Serve(accept, coding);
    change();
    for (const auto& [accept, coding] : requests) {
      const ExpositionAnswer served = answers.Serve(accept, coding);
      const ExpositionAnswer fresh = Expose(registry, accept, coding);
      EXPECT_EQ(served.headers, fresh.headers);
      EXPECT_EQ(served.body, fresh.body);
    }
  }

  // The histogram as the generated classes read it: +Inf left implicit.
  const std::vector<pb::MetricFamily> families = SplitDelimited(answers.Serve(kDelimited, "").body);
  // Searched by name because the registry also holds the exporter's families, which makes the
  // index depend on how all the names sort.
  auto it = std::find_if(families.begin(), families.end(), [](const auto& f) { return f.name() == "rtt_seconds"; });
  ASSERT_NE(it, families.end());
  EXPECT_EQ(it->type(), pb::HISTOGRAM);
  const pb::Histogram& h = it->metric(0).histogram();
  EXPECT_EQ(it->metric(0).label(0).value(), "a");
  // Two observations of 1 give a count of 2 and a sum of 2. Neither is at most 0.5, so the first
  // bucket stays at 0, and both are at most 2, so the second holds 2.
  EXPECT_EQ(h.sample_count(), 2u);
  EXPECT_EQ(h.sample_sum(), 2);
  ASSERT_EQ(h.bucket_size(), 2);
  EXPECT_EQ(h.bucket(0).upper_bound(), 0.5);
  EXPECT_EQ(h.bucket(0).cumulative_count(), 0u);
  EXPECT_EQ(h.bucket(1).upper_bound(), 2);
  EXPECT_EQ(h.bucket(1).cumulative_count(), 2u);
  EXPECT_TRUE(h.has_created_timestamp());
}

TEST(ServeExporterMetricsTest, ConcurrentAnswersWhileTheCounterMoves) {
  std::atomic<bool> stop{false};
  // Keeps outdating the cached answers while the readers run, so building, replacing and reading
  // an answer overlap.
  std::thread writer([&] {
    while (!stop.load()) Exporter().module_unknown_total.Increment();
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Reader 1 asks for gzip, readers 0 and 2 for plain text, so both forms are in use at
        // once.
        const ExpositionAnswer a = ServeExporterMetrics("", t % 2 ? "gzip" : "");
        const std::string body = t % 2 ? Gunzip(a.body) : a.body;
        // The leading line feed keeps the HELP and TYPE lines from matching, since the name is
        // preceded by a space there. No value is checked because the counter moves all the time.
        if (a.status != 200 || body.find("\nsmtp_module_unknown_total ") == std::string::npos) ++bad;
      }
    });
  }
  // The readers are joined before the writer is told to stop, so the counter moves during all of
  // their requests.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
  // With the writer gone the values stand still. An answer encoded from older values but kept as
  // the current one would show up here.
  for (std::string_view coding : {"", "gzip"}) {
    EXPECT_EQ(ServeExporterMetrics("", coding).body, FreshExporterAnswer("", coding).body);
  }
}

TEST(ExposeTest, GatherFailureAnswers500WithoutContentEncoding) {
  GaugeVec broken("broken", "h", {"a", "b"});
  // One value for two label names makes this vector's Collect() fail, and with it the whole
  // gathering.
  broken.WithLabelValues({"one"}).Set(1);
  Gauge fine("fine", "h");
  Registry registry;
  ASSERT_TRUE(registry.Register(fine).ok());
  ASSERT_TRUE(registry.Register(broken).ok());

  // Protobuf and gzip are both requested, yet the error comes as uncompressed plain text. The
  // healthy gauge is registered too, which shows that no partial result is sent.
  const ExpositionAnswer answer = Expose(registry, kDelimited, "gzip");
  EXPECT_EQ(answer.status, 500u);
  EXPECT_THAT(answer.headers,
              ElementsAre(std::pair<std::string, std::string>("Content-Type",
                                                              "text/plain; charset=utf-8"),
                          std::pair<std::string, std::string>("X-Content-Type-Options", "nosniff")));
  EXPECT_EQ(answer.body,
            "An error has occurred while serving metrics:\n\n"
            "metric \"broken\" has 1 label values but 2 label names\n");
}

// A stray byte in a label value (a name from DNS) is escaped; before, it
// turned the whole answer into a 500.
TEST(ExposeTest, ALabelValueThatIsNotUtf8IsEscapedNotAnError) {
  GaugeVec names("mx_info", "h", {"host"});
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is an ordinary "(" and cannot continue it. Only
  // the first byte is escaped and the bracket is kept.
  names.WithLabelValues({"mx\xC3\x28.example"}).Set(1);
  Registry registry;
  ASSERT_TRUE(registry.Register(names).ok());

  const ExpositionAnswer text = Expose(registry, "", "");
  EXPECT_EQ(text.status, 200u) << text.body;
  // The stored value contains one backslash, and the text format escapes that once more, so the
  // body has two. The protobuf form below carries the stored value as it is, with one.
  EXPECT_THAT(text.body, HasSubstr("mx_info{host=\"mx\\\\xc3(.example\"} 1\n"));
  const ExpositionAnswer delimited = Expose(registry, kDelimited, "");
  ASSERT_EQ(delimited.status, 200u);
  const std::vector<pb::MetricFamily> families = SplitDelimited(delimited.body);
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].metric(0).label(0).value(), "mx\\xc3(.example");
}

TEST(ExposeTest, EmptyRegistryGivesAnEmptyBody) {
  Registry registry;
  ExpositionAnswer answer = Expose(registry, "", "");
  // A registry without metrics is a success and not an error.
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "");
  answer = Expose(registry, "", "gzip");
  EXPECT_EQ(answer.Header("Content-Encoding"), "gzip");
  // Even an empty body is sent as a complete gzip member when gzip is chosen, so a client can
  // inflate it like any other.
  EXPECT_EQ(Gunzip(answer.body), "");
}

TEST(ExposeTest, PromtoolAcceptsTheTextBodies) {
  // promtool is an optional external tool, so its absence skips the test instead of failing it.
  if (RunCommand("command -v promtool").first != 0) GTEST_SKIP() << "promtool not installed";
  // Shaped like a probe's answer: labelled vectors, a fraction, a negative.
  GaugeVec version("probe_tls_version_info", "Contains the TLS version used", {"version"});
  GaugeVec info("probe_tls_info", "Contains certificate information", {"fingerprint_sha256"});
  Gauge duration("probe_duration_seconds", "Returns how long the probe took to complete in seconds");
  Gauge status("probe_smtp_status_code", "Response smtp status code");
  version.WithLabelValues({"771"}).Set(1);
  // 64 characters is the length of a SHA-256 digest written in hex.
  info.WithLabelValues({std::string(64, 'f')}).Set(1);
  duration.Set(0.25);
  status.Set(-1);
  Registry probe_registry;
  for (const Collector* c : std::initializer_list<const Collector*>{&version, &info, &duration, &status}) {
    ASSERT_TRUE(probe_registry.Register(*c).ok());
  }

  Histogram plain("delivery_seconds", "h", {0.1, 1, 1e6});
  plain.Observe(0.5);
  HistogramVec labelled("rtt_seconds", "h", {"mx"}, MakeBucketBounds({1}));
  // A quote and a backslash both have to be escaped inside a quoted label value. The next member
  // adds a byte that is not UTF-8.
  labelled.WithLabelValues({"a \"b\"\\"}).Observe(2);
  labelled.WithLabelValues({"\xFFodd"}).Observe(0);
  CounterVec sent("sent_total", "h", {"mx"});
  sent.WithLabelValues({"a"}).Add(2.5);
  Registry service_registry;
  for (const Collector* c : std::initializer_list<const Collector*>{&plain, &labelled, &sent}) {
    ASSERT_TRUE(service_registry.Register(*c).ok());
  }

  TempDir dir;
  const struct {
    const char* name;
    std::string body;
  } bodies[] = {{"exporter", ServeExporterMetrics("", "").body},
                {"probe", Expose(probe_registry, "", "").body},
                {"histograms", Expose(service_registry, "", "").body}};
  for (const auto& b : bodies) {
    const auto file = dir.Write(b.name, b.body);
    const auto [status, output] = RunCommand("promtool check metrics < " + file);
    EXPECT_EQ(status, 0) << b.name << ": " << output;
  }
}

TEST(DeflatePoolTest, ReusesStreamsAcrossSequentialBodies) {
  // The pool may keep up to four idle streams, though one after another the bodies need just one.
  DeflatePool pool(4);
  for (int i = 0; i < 20; ++i) {
    // Compress() appends to the output, so text already in it must survive. The seven bytes are
    // checked first and then skipped before inflating.
    std::string out = "prefix:";
    // Each body has its own letter and length, so data left in a reused stream from the body
    // before would show up as a wrong result.
    const std::string in(1000 + static_cast<std::size_t>(i), static_cast<char>('a' + i));
    ASSERT_TRUE(pool.Compress(in, out).ok());
    ASSERT_EQ(out.substr(0, 7), "prefix:");
    EXPECT_EQ(Gunzip(std::string_view(out).substr(7)), in);
  }
  // Twenty bodies in sequence need a single stream: each returns it before the next asks, and it
  // lies idle at the end.
  EXPECT_EQ(pool.Created(), 1u);
  EXPECT_EQ(pool.Idle(), 1u);
}

// Compresses distinct bodies from several threads at once; returns how many
// did not inflate back to their input.
int CompressConcurrently(DeflatePool& pool, int threads_count, int rounds) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_count; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        std::string in;
        // The factor 100000 keeps the threads' numbers apart, since r * 7 + k stays below 2000 for
        // up to 200 rounds. Output mixed up between threads can therefore not pass as correct.
        for (int k = 0; k < 50 + r; ++k) in += std::to_string(t * 100000 + r * 7 + k) + ",";
        std::string out;
        // Gunzip() runs only if compressing succeeded, so a failed body is counted once.
        if (!pool.Compress(in, out).ok() || Gunzip(out) != in) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  return failures;
}

TEST(DeflatePoolTest, ConcurrentBodiesRoundTrip) {
  constexpr int kThreads = 8;
  // Room for every thread's stream: none is ever created twice.
  DeflatePool roomy(kThreads);
  EXPECT_EQ(CompressConcurrently(roomy, kThreads, 200), 0);
  // A thread holds at most one stream at a time and returned ones are reused, so eight is the
  // ceiling. Fewer are possible when the threads do not all overlap.
  EXPECT_LE(roomy.Created(), static_cast<std::size_t>(kThreads));
  EXPECT_LE(roomy.Idle(), static_cast<std::size_t>(kThreads));

  // A small pool frees what it cannot keep.
  DeflatePool small(2);
  EXPECT_EQ(CompressConcurrently(small, kThreads, 50), 0);
  // Eight threads may use more than two streams at the same time; the limit applies to those kept
  // idle. Created() is not checked, as streams that were freed may have to be made again.
  EXPECT_LE(small.Idle(), 2u);
}

TEST(DeflatePoolTest, ConcurrentExpositionsThroughTheSharedPool) {
  // Taken before the threads start. Nothing writes to the metrics during this test, so every
  // answer must inflate to exactly this body.
  const std::string expected = ServeExporterMetrics("", "").body;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 100; ++r) {
        const ExpositionAnswer a = ServeExporterMetrics("", "gzip");
        if (a.status != 200 || Gunzip(a.body) != expected) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace mailgauge::metrics
