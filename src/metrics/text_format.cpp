/*
 * Renders metric families as Prometheus text by appending to a string the caller owns, so one
 * buffer can collect many families. AppendTextFamily copies the header text kept in the family's
 * description and sends its samples through AppendLine, which escapes label values and leaves
 * numbers to AppendValue. No state is kept between calls. The functions that return a string run
 * the same appending code on a fresh one.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace mailgauge::metrics {
namespace {

// Label values stand between double quotes, so a bare quote would end one early; help text runs to
// the line feed and keeps its quotes. With `quote` set, a"b becomes a\"b. Bytes outside the three
// cases pass through unchanged, so UTF-8 text survives.
void AppendEscaped(std::string_view in, bool quote, std::string& out) {
  for (char c : in) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// A new MetricType needs a case in the switch: without one the TYPE line would get neither its
// type word nor its line feed.
void AppendHeader(std::string_view name, std::string_view help, MetricType type,
                  std::string& out) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(help, /*quote=*/false, out);
  out += "\n# TYPE ";
  out += name;
  switch (type) {
    case MetricType::kGauge: out += " gauge\n"; break;
    case MetricType::kCounter: out += " counter\n"; break;
    case MetricType::kHistogram: out += " histogram\n"; break;
  }
}

// One sample line: the name with `suffix`, the sample's labels and, when
// `le` is given, the bucket bound as the last label.
void AppendLine(std::string_view name, std::string_view suffix, const Sample& sample, const double* le,
                double value, std::string& out) {
  out += name;
  out += suffix;
  // Without labels or a bound the braces are left out altogether, giving "name 1".
  if (!sample.labels.empty() || le != nullptr) {
    out += '{';
    for (std::size_t i = 0; i < sample.labels.size(); ++i) {
      if (i > 0) out += ',';
      out += sample.labels[i].name;
      out += "=\"";
      AppendEscaped(sample.labels[i].value, /*quote=*/true, out);
      out += '"';
    }
    if (le != nullptr) {
      if (!sample.labels.empty()) out += ',';
      out += "le=\"";
      AppendValue(*le, out);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(value, out);
  out += '\n';
}

}  // namespace

// Zero, NaN and the infinities must be dealt with before the digit code, which expects a finite
// number with an exponent. NaN compares unequal to everything, so it passes the first two tests
// and is caught by isnan.
void AppendValue(double value, std::string& out) {
  if (value == 0) {  // -0 too
    out += '0';
    return;
  }
  // The general path would print the same text; this only saves the conversion.
  if (value == 1 || value == -1) {
    out += value > 0 ? "1" : "-1";
    return;
  }
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+06". Built
  // in local buffers: this runs for every sample of every answer.
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double, whatever the locale.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) {  // cannot happen with a 64-byte buffer
    out += "NaN";
    return;
  }
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view exponent_text = sci.substr(e_pos + 1);
  // from_chars accepts a minus but no plus. With the plus left in, it would fail and leave the
  // exponent at 0, so 1e+05 would print as 1.
  if (exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out += sci;
    return;
  }

  // Shortest form needs at most 17 significant digits, so 32 places are enough. The sign and the
  // point are dropped here and put back below.
  char digits[32];
  std::size_t count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c >= '0' && c <= '9') digits[count++] = c;
  }
  if (sci[0] == '-') out += '-';
  // For 1.5e-03 the digits are "15" and two zeros go in front: 0.0015.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
  } else {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    // The digits end at or before the decimal point, so zeros fill the gap: 1.2e+03 has digits
    // "12" and four integer places, giving 1200. Otherwise the point falls inside the digits:
    // 1.2345e+02 gives 123.45.
    if (count <= int_digits) {
      out.append(digits, count);
      out.append(int_digits - count, '0');
    } else {
      out.append(digits, int_digits);
      out += '.';
      out.append(digits + int_digits, count - int_digits);
    }
  }
}

std::string FormatValue(double value) {
  std::string out;
  AppendValue(value, out);
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  AppendEscaped(help, /*quote=*/false, out);
  return out;
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(value, /*quote=*/true, out);
  return out;
}

std::string TextFamilyHeader(std::string_view name, std::string_view help, MetricType type) {
  std::string out;
  AppendHeader(name, help, type, out);
  return out;
}

void AppendTextFamily(const MetricFamily& family, std::string& out) {
  out += family.description->text_header;
  const std::string& name = family.name();
  for (const Sample& sample : family.samples) {
    if (family.type() != MetricType::kHistogram) {
      AppendLine(name, "", sample, nullptr, sample.value, out);
      continue;
    }
    for (const Bucket& bucket : sample.buckets) {
      AppendLine(name, "_bucket", sample, &bucket.upper_bound, static_cast<double>(bucket.cumulative_count), out);
    }
    // The +Inf bucket is taken from sample_count, so it agrees with the "_count" line. `buckets`
    // must hold no infinite bound itself, or that line would appear twice. Counts are printed as
    // doubles: 1000000 comes out as 1e+06.
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const auto count = static_cast<double>(sample.sample_count);
    AppendLine(name, "_bucket", sample, &kInf, count, out);
    AppendLine(name, "_sum", sample, nullptr, sample.sample_sum, out);
    AppendLine(name, "_count", sample, nullptr, count, out);
  }
}

}  // namespace mailgauge::metrics
