#include "metrics/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace mailgauge::metrics {
namespace {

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

void AppendHeader(std::string_view name, std::string_view help, MetricType type,
                  std::string& out) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(help, /*quote=*/false, out);
  out += "\n# TYPE ";
  out += name;
  out += type == MetricType::kCounter ? " counter\n" : " gauge\n";
}

}  // namespace

std::string FormatValue(double value) {
  if (value == 0) return "0";  // -0 too
  if (value == 1) return "1";
  if (value == -1) return "-1";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+06".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with a 64-byte buffer
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(sci);

  const bool negative = sci[0] == '-';
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto int_digits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      out += digits.substr(0, int_digits);
      out += '.';
      out += digits.substr(int_digits);
    }
  }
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
  if (family.text_header) {
    out += *family.text_header;
  } else {
    AppendHeader(family.name, family.help, family.type, out);
  }
  for (const Sample& sample : family.samples) {
    out += family.name;
    if (!sample.labels.empty()) {
      out += '{';
      for (std::size_t i = 0; i < sample.labels.size(); ++i) {
        if (i > 0) out += ',';
        out += sample.labels[i].name;
        out += "=\"";
        AppendEscaped(sample.labels[i].value, /*quote=*/true, out);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += FormatValue(sample.value);
    out += '\n';
  }
}

}  // namespace mailgauge::metrics
