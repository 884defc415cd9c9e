/*
 * Parses one HTTP response incrementally, as a state machine that can stop at any byte and resume
 * with the next piece. Feed gathers the head, ParseHead picks the body framing from it, and the
 * phases then consume the body, with remaining_ and line_ carrying partial progress between calls.
 * End settles what a closed connection means for the current phase. Once the state is complete or
 * failed it stays so, and a further response needs a new reader.
 */
#include "http_response.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace mailgauge::bench {
namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Accepts bare digits, no sign or spaces. The limit of 16 characters rules out overflow: 16 hex
// digits fill exactly 64 bits, and 16 decimal digits need fewer. "1A" in base 16 gives 1 * 16 + 10
// = 26. On failure value may hold a partial result.
bool ParseUnsigned(std::string_view text, int base, std::uint64_t& value) {
  if (text.empty() || text.size() > 16) return false;
  value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return false;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return true;
}

}  // namespace

HttpResponseReader::State HttpResponseReader::Fail(std::string why) {
  state_ = State::kError;
  error_ = std::move(why);
  return state_;
}

// Bytes beyond the limit are dropped silently; the callers still count them against the framing,
// so a long body completes normally.
void HttpResponseReader::Keep(std::string_view bytes) {
  if (body_.size() < max_body_) body_.append(bytes.substr(0, max_body_ - body_.size()));
}

std::string HttpResponseReader::Header(std::string_view name) const {
  std::string_view rest(head_);
  const auto first_break = rest.find("\r\n");
  if (first_break == std::string_view::npos) return "";
  rest.remove_prefix(first_break + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    // The last header has no line break behind it, since Feed cuts the head before the blank line.
    // end is then npos and substr takes the remainder.
    const std::string_view line = rest.substr(0, end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(line.substr(0, colon), name)) {
      return std::string(Trim(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return "";
}

HttpResponseReader::State HttpResponseReader::ParseHead() {
  // head_ holds the status line and headers, without the blank line.
  if (head_.size() < 12 || head_.compare(0, 7, "HTTP/1.") != 0 || head_[8] != ' ') {
    return Fail("malformed status line");
  }
  std::uint64_t status = 0;
  if (!ParseUnsigned(std::string_view(head_).substr(9, 3), 10, status) || status < 100 || status > 999) {
    return Fail("malformed status code");
  }
  status_ = static_cast<int>(status);
  const std::string connection = Header("Connection");
  // Version 1.1 persists unless told to close; with any other minor version the connection
  // persists only when the server says keep-alive.
  keep_alive_ = head_[7] == '1' ? !EqualsNoCase(connection, "close") : EqualsNoCase(connection, "keep-alive");
  const std::string coding = Header("Transfer-Encoding");
  const std::string length = Header("Content-Length");
  // These statuses carry no body, whatever the length headers say, so this test has to come first.
  // Transfer-Encoding is then looked at before Content-Length.
  if (status_ / 100 == 1 || status_ == 204 || status_ == 304) {
    phase_ = Phase::kDone;
  } else if (!coding.empty()) {
    if (!EqualsNoCase(coding, "chunked")) return Fail("unsupported transfer coding: " + coding);
    phase_ = Phase::kChunkSize;
  } else if (!length.empty()) {
    if (!ParseUnsigned(length, 10, remaining_)) return Fail("malformed Content-Length");
    phase_ = remaining_ == 0 ? Phase::kDone : Phase::kFixed;
  } else {
    phase_ = Phase::kToEnd;
    // The end of the connection marks the end of this body, so there is nothing left to reuse.
    keep_alive_ = false;
  }
  return State::kNeedMore;
}

HttpResponseReader::State HttpResponseReader::Feed(std::string_view in) {
  if (state_ != State::kNeedMore) return state_;
  std::size_t at = 0;
  // Appends to a string that outlives the call, so a line may arrive over several pieces. The '\r'
  // is removed once the '\n' is seen, which also covers a split between the two. The caller clears
  // the string.
  auto take_line = [&](std::string& into) -> int {  // 1 line complete, 0 need more, -1 too long
    const auto lf = in.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? in.size() : lf;
    into.append(in.substr(at, end - at));
    at = lf == std::string_view::npos ? in.size() : lf + 1;
    if (into.size() > 1024) return -1;
    if (lf == std::string_view::npos) return 0;
    if (!into.empty() && into.back() == '\r') into.pop_back();
    return 1;
  };
  while (phase_ != Phase::kDone) {
    if (at == in.size() && phase_ != Phase::kHead) break;
    switch (phase_) {
      case Phase::kHead: {
        const std::size_t before = head_.size();
        head_.append(in.substr(at));
        const auto end = head_.find("\r\n\r\n");
        if (end == std::string::npos) {
          at = in.size();
          if (head_.size() > kMaxHead) return Fail("response head too long");
          consumed_ = at;
          return state_;
        }
        // Counts just the bytes of this piece that belong to the head. If "HTTP/1.1 204 X\r\n\r"
        // (17 bytes) came before and "\n" comes now, end is 14 and at moves by 14 + 4 - 17 = 1.
        at += end + 4 - before;
        head_.resize(end);
        if (ParseHead() == State::kError) return state_;
        break;
      }
      case Phase::kFixed: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - at));
        Keep(in.substr(at, n));
        at += n;
        remaining_ -= n;
        if (remaining_ == 0) phase_ = Phase::kDone;
        break;
      }
      case Phase::kChunkSize: {
        const int got = take_line(line_);
        if (got < 0) return Fail("chunk size line too long");
        if (got == 0) break;
        std::string_view size_text(line_);
        // Drops a chunk extension: "3;ext=1" becomes "3". Without a ';' the whole line is kept.
        size_text = Trim(size_text.substr(0, size_text.find(';')));
        if (!ParseUnsigned(size_text, 16, remaining_)) return Fail("malformed chunk size");
        // The phases that follow collect their own lines in line_, so it must be empty here.
        line_.clear();
        phase_ = remaining_ == 0 ? Phase::kTrailer : Phase::kChunkData;
        break;
      }
      case Phase::kChunkData: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - at));
        Keep(in.substr(at, n));
        at += n;
        remaining_ -= n;
        if (remaining_ == 0) phase_ = Phase::kChunkCrlf;
        break;
      }
      case Phase::kChunkCrlf: {
        const int got = take_line(line_);
        // Chunk data must be followed directly by a line end, so a line with anything in it means
        // the size was wrong. A line that passes is empty and needs no clearing.
        if (got < 0 || (got == 1 && !line_.empty())) return Fail("missing CRLF after chunk");
        if (got == 1) phase_ = Phase::kChunkSize;
        break;
      }
      case Phase::kTrailer: {
        const int got = take_line(line_);
        if (got < 0) return Fail("trailer line too long");
        if (got == 0) break;
        // Noted before the clear, since the blank line is what ends the trailers.
        const bool blank = line_.empty();
        line_.clear();
        if (blank) phase_ = Phase::kDone;
        break;
      }
      case Phase::kToEnd:
        Keep(in.substr(at));
        at = in.size();
        break;
      case Phase::kDone:
        break;
    }
  }
  consumed_ = at;
  if (phase_ == Phase::kDone) state_ = State::kComplete;
  return state_;
}

HttpResponseReader::State HttpResponseReader::End() {
  if (state_ != State::kNeedMore) return state_;
  if (phase_ == Phase::kToEnd) {
    phase_ = Phase::kDone;
    state_ = State::kComplete;
    return state_;
  }
  // A connection that closed without sending a byte gets its own message, apart from one cut off
  // midway.
  return Fail(phase_ == Phase::kHead && head_.empty() ? "connection closed before any response"
                                                       : "connection closed mid-response");
}

}  // namespace mailgauge::bench
