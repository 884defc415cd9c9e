/*
 * Judges a parsed request head, then shapes the answer's head, with no I/O of its own. A
 * connection first asks RefuseFraming about the head it has read, while AnswerForReadError turns a
 * failed read into an answer or into silence. Once the handler is done, KeepAlive settles the
 * connection's fate, and its result goes into WriteHead together with the date text from HttpDate.
 * HeadOnly decides separately whether the body follows, so the head and the body are chosen by two
 * functions that must agree on the statuses without a body.
 */
#include "http/framing.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace mailgauge::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

std::optional<Response> RefuseFraming(const bhttp::request_header<>& head) {
  std::size_t hosts = head.count(bhttp::field::host);
  // Fields are counted, not compared, so two Host fields with the same value are refused too.
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return PlainError(400, "400 Bad Request");

  if (head.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
  if (head.version() < 11) return PlainError(400, "400 Bad Request");
  // Repeated fields make one list, in the order they came.
  std::vector<std::string_view> codings;
  // Remembered apart from the list, because another field may fill it: "chunked" beside a field
  // holding only "," would otherwise look like a plain "chunked".
  bool blank_field = false;
  for (const auto& field : head) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    std::string_view value = field.value();
    if (value.find_first_not_of(" \t,") == std::string_view::npos) blank_field = true;
    // The codings are views into the head's own storage, so the head must stay unchanged while the
    // list is in use.
    for (std::string_view coding : bhttp::token_list(value)) codings.push_back(coding);
  }
  if (blank_field || codings.empty()) return PlainError(400, "400 Bad Request");
  static constexpr std::array<std::string_view, 6> kKnown = {"chunked", "gzip", "x-gzip", "deflate", "compress",
                                                              "x-compress"};
  bool chunked_last = beast::iequals(codings.back(), "chunked");
  std::size_t chunked = 0;
  for (std::string_view coding : codings) {
    // An unknown coding answers 501 before its position is judged. Traced through: "foo" gives
    // 501, "gzip" alone 400 since chunked is not last, "chunked, chunked" 400, "gzip, chunked" 501
    // at the size check below, and "chunked" passes.
    if (std::none_of(kKnown.begin(), kKnown.end(), [&](std::string_view k) { return beast::iequals(k, coding); })) {
      return PlainError(501, "501 Not Implemented");
    }
    if (beast::iequals(coding, "chunked")) ++chunked;
  }
  if (!chunked_last || chunked > 1) return PlainError(400, "400 Bad Request");
  if (codings.size() > 1) return PlainError(501, "501 Not Implemented");  // a coding we cannot undo
  return std::nullopt;
}

bool WantsContinue(const bhttp::request_header<>& head) {
  return beast::iequals(head[bhttp::field::expect], "100-continue");
}

std::optional<Response> AnswerForReadError(const error_code& ec) {
  // end_of_stream only lends its category here, which Beast's HTTP errors share. A socket error
  // such as a reset belongs to another category and gets no answer.
  if (ec.category() != error_code(bhttp::error::end_of_stream).category() ||  // not a parse error
      ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
    return std::nullopt;
  }
  if (ec == bhttp::error::header_limit) return PlainError(431, "431 Request Header Fields Too Large");
  if (ec == bhttp::error::body_limit) return PlainError(413, "413 Request Entity Too Large");
  return PlainError(400, "400 Bad Request");
}

bool OrdinaryEnd(const error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
}

bool KeepAlive(bool requested, bool stopping, bool half_closed, bool bytes_unread) {
  // Example: a half-closed client with a pipelined request still buffered keeps the connection for
  // one more round; when the buffer is empty after that, the same test yields false and the
  // connection closes.
  return requested && !stopping && (!half_closed || bytes_unread);
}

bool HeadOnly(bool head_request, unsigned status) {
  return head_request || status / 100 == 1 || status == 204 || status == 304;
}

namespace {

// Headers the listener writes itself.
bool OwnedByListener(std::string_view name) {
  // Header names are case-insensitive, so a handler's "content-length" is dropped as well and
  // cannot contradict the computed one.
  return beast::iequals(name, "Date") || beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection");
}

}  // namespace

void WriteHead(unsigned version, const Response& response, bool keep_alive, std::string_view date,
               std::string& head) {
  unsigned code = response.status;
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  // Only an estimate to spare reallocations: the 4 covers ": " and the line end of each field, and
  // the string still grows if the listener's own fields need more than the 64.
  std::size_t size = 64 + reason.size();
  for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
  head.clear();
  head.reserve(size);
  // Digits are built by arithmetic: version 11 gives "1.1", and code 404 gives 4, (40 % 10) = 0
  // and 4. A status must have exactly three digits, or the first character is wrong.
  const char start[] = {'H', 'T', 'T', 'P', '/',
                        static_cast<char>('0' + version / 10), '.', static_cast<char>('0' + version % 10), ' ',
                        static_cast<char>('0' + code / 100), static_cast<char>('0' + (code / 10) % 10),
                        static_cast<char>('0' + code % 10), ' '};
  head.append(start, sizeof start);
  head += reason;
  head += "\r\n";
  auto field = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  };
  for (const auto& [name, value] : response.headers) {
    if (!OwnedByListener(name)) field(name, value);
  }
  field("Date", date);
  // HTTP/1.0 closes by default and HTTP/1.1 stays open, so only the departure from the default is
  // spelled out.
  if (version < 11 && keep_alive) field("Connection", "keep-alive");
  if (version >= 11 && !keep_alive) field("Connection", "close");
  // Informational, 204 and 304 answers carry no length.
  if (code / 100 != 1 && code != 204 && code != 304) {
    // The largest 64-bit size has 20 digits, so the conversion cannot run out of room and its
    // error code is ignored. The length is the body's even for a HEAD request, where the body
    // itself is held back.
    char digits[24];
    auto [end, ignored] = std::to_chars(digits, digits + sizeof digits, response.body.size());
    field("Content-Length", std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  head += "\r\n";
}

std::size_t FormatHttpDate(std::time_t when, std::span<char> out) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  // Names come from the tables above, so the locale has no say. No terminating zero is written;
  // callers rely on the returned length.
  auto end = fmt::format_to_n(out.data(), out.size(), "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday],
                              utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                              utc.tm_sec);
  // format_to_n reports the length the whole text would have had, even when it cut the text short,
  // so it is capped at what was really written.
  return std::min(end.size, out.size());
}

std::string_view HttpDate() {
  // The -1 differs from the current time, so a thread's first call formats the text.
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    length = FormatHttpDate(now, text);
    cached_second = now;
  }
  return {text.data(), length};
}

}  // namespace mailgauge::http
