/*
 * Builds the test message as one string from a single template, with helpers that derive the date
 * and the Message-ID's domain.
 */
#include "roundtrip/message.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace mailgauge::roundtrip {
namespace {

bool Plain(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// The sender's domain names the Message-ID when it is a plain name.
std::string_view IdDomain(std::string_view from) {
  const std::size_t at = from.rfind('@');
  std::string_view domain = at == std::string_view::npos ? std::string_view() : from.substr(at + 1);
  while (domain.ends_with('>')) domain.remove_suffix(1);
  return Plain(domain) ? domain : std::string_view("mailgauge.invalid");
}

// RFC 5322 date-time in UTC: "Tue, 02 Jan 2024 15:04:05 +0000".
std::string Rfc5322Date(std::chrono::system_clock::time_point now) {
  // Fixed English names keep the date independent of the locale; tm_wday counts from Sunday and
  // tm_mon from January, both starting at 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[utc.tm_wday], utc.tm_mday, kMonths[utc.tm_mon],
                     utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

std::string RoundTripMessage(std::string_view from, std::string_view to, std::string_view token,
                             std::chrono::system_clock::time_point now) {
  // Arguments fill the braces by position, so a new field needs its argument at the matching
  // place. The empty line ends the header; SMTP's closing dot is not included.
  return fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: mailgauge-roundtrip-{}\r\nDate: {}\r\nMessage-ID: <{}@{}>\r\n"
      "{}: {}\r\nAuto-Submitted: auto-generated\r\n\r\n"
      "This message checks mail delivery. mailgauge deletes it when it arrives.\r\n",
      from, to, token, Rfc5322Date(now), token, IdDomain(from), kProbeHeader, token);
}

}  // namespace mailgauge::roundtrip
