/*
 * Cuts a byte stream into whole IMAP responses. Consume appends bytes to response_ and passes each
 * finished line to FinishLine, which asks AnnouncedLiteral whether a literal follows. If one does,
 * literal_left_ makes Consume copy that many octets unread; if not, the response is complete.
 * After kComplete the caller must call TakeResponse before the next Consume, or the next response
 * is appended to this one. Passing a limit goes through Fail, which drops the bytes and sets
 * error_, and Consume then refuses input until Reset.
 */
#include "imap/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace mailgauge::imap {

// Works backwards from the end: for "BODY[] {12+}" it drops "}" and "+", counts two digits and
// requires a "{" just before them. What precedes the "{" is not looked at, so "~{12}" needs no
// case of its own.
std::int64_t AnnouncedLiteral(std::string_view line) {
  if (line.empty() || line.back() != '}') return -1;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  std::size_t digits = 0;
  while (digits < line.size() && line[line.size() - 1 - digits] >= '0' && line[line.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') return -1;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : line.substr(line.size() - digits)) {
    const int digit = c - '0';
    // Tested before multiplying, so n * 10 + digit cannot overflow.
    if (n > (kMax - digit) / 10) return kMax;
    n = n * 10 + digit;
  }
  return n;
}

ResponseReader::ResponseReader(ReaderLimits limits) : limits_(limits) {}

ResponseReader::Progress ResponseReader::Consume(std::string_view& input) {
  if (!error_.ok()) return Progress::kFailed;
  while (!input.empty()) {
    if (literal_left_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, input.size()));
      response_.append(input.data(), take);
      input.remove_prefix(take);
      literal_left_ -= take;
      continue;
    }
    const void* lf = std::memchr(input.data(), '\n', input.size());
    const std::size_t content =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - input.data()) : input.size();
    // A CR that ends the line is stored here and removed by FinishLine; the
    // line's room leaves space for it. Whichever limit the bytes pass first
    // is the error, so that it does not depend on how they were cut.
    const std::size_t line_room = limits_.max_line_bytes + 1 - (response_.size() - line_start_);
    const std::size_t response_room = limits_.max_response_bytes - response_.size();
    if (content > std::min(line_room, response_room)) {
      return line_room <= response_room ? LineTooLong() : ResponseTooLong();
    }
    response_.append(input.data(), content);
    if (!lf) {
      input = {};
      return Progress::kNeedMore;
    }
    input.remove_prefix(content + 1);
    if (const Progress p = FinishLine(); p != Progress::kNeedMore) return p;
  }
  return Progress::kNeedMore;
}

ResponseReader::Progress ResponseReader::FinishLine() {
  // The size test keeps a CR that is the last octet of a literal from being removed when the line
  // after it is empty.
  if (response_.size() > line_start_ && response_.back() == '\r') response_.pop_back();
  if (response_.size() - line_start_ > limits_.max_line_bytes) return LineTooLong();
  const std::int64_t literal = AnnouncedLiteral(std::string_view(response_).substr(line_start_));
  if (literal < 0) {
    line_start_ = 0;
    return Progress::kComplete;
  }
  const auto n = static_cast<std::uint64_t>(literal);
  if (n > limits_.max_literal_bytes) {
    return Fail("imap: literal of " +
                (literal == std::numeric_limits<std::int64_t>::max() ? std::string("too many")
                                                                      : std::to_string(n)) +
                " bytes is over the limit of " + std::to_string(limits_.max_literal_bytes) + " bytes");
  }
  if (response_.size() + 2 + n > limits_.max_response_bytes) return ResponseTooLong();
  response_ += "\r\n";
  literal_left_ = n;
  // Points past octets that have not arrived yet. For "* 1 FETCH (BODY[] {5}", 21 bytes, the CR LF
  // makes 23 and the next line starts at 28. With "{0}" the next line starts at once.
  line_start_ = response_.size() + n;
  return Progress::kNeedMore;
}

ResponseReader::Progress ResponseReader::LineTooLong() {
  return Fail("imap: response line longer than " + std::to_string(limits_.max_line_bytes) + " bytes");
}

ResponseReader::Progress ResponseReader::ResponseTooLong() {
  return Fail("imap: response longer than " + std::to_string(limits_.max_response_bytes) + " bytes");
}

ResponseReader::Progress ResponseReader::Fail(std::string message) {
  error_ = Status::Error(Status::Kind::kProtocol, std::move(message));
  response_ = std::string();
  line_start_ = 0;
  literal_left_ = 0;
  return Progress::kFailed;
}

std::string ResponseReader::TakeResponse() {
  std::string out = std::move(response_);
  // A moved-from string has no guaranteed content, so it is emptied explicitly.
  response_ = std::string();
  line_start_ = 0;
  return out;
}

void ResponseReader::Reset() { *this = ResponseReader(limits_); }

}  // namespace mailgauge::imap
