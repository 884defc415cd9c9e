// HttpResponseReader: reads one HTTP/1.1 response from a byte stream fed in
// pieces of any size. Bodies framed by Content-Length, by chunked transfer
// coding or by the end of the connection are understood; trailers after the
// last chunk are skipped. The body is kept (up to a limit) so that a load
// client can look into it.
//
// Thread safety: one reader per connection, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mailgauge::bench {

class HttpResponseReader {
 public:
  enum class State { kNeedMore, kComplete, kError };

  // Heads longer than this, or chunk-size lines longer than 1 KiB, are errors.
  static constexpr std::size_t kMaxHead = 64 * 1024;

  explicit HttpResponseReader(std::size_t max_body = 1 << 20) : max_body_(max_body) {}

  // Consumes bytes. After kComplete, `consumed()` tells how many of the bytes
  // of this call belonged to the response; the rest begin the next one.
  State Feed(std::string_view in);
  // The peer closed the connection: completes a body that runs to the end of
  // the connection; anything else unfinished is an error.
  State End();

  State state() const { return state_; }
  int status() const { return status_; }
  bool keep_alive() const { return keep_alive_; }
  const std::string& body() const { return body_; }
  const std::string& error() const { return error_; }
  std::size_t consumed() const { return consumed_; }
  // The value of a header as received (first occurrence), "" when absent.
  std::string Header(std::string_view name) const;

 private:
  enum class Phase { kHead, kFixed, kChunkSize, kChunkData, kChunkCrlf, kTrailer, kToEnd, kDone };
  State ParseHead();
  State Fail(std::string why);
  void Keep(std::string_view bytes);

  std::size_t max_body_;
  Phase phase_ = Phase::kHead;
  State state_ = State::kNeedMore;
  std::string head_;
  std::string line_;  // chunk-size or trailer line in progress
  std::string body_;
  std::string error_;
  int status_ = 0;
  bool keep_alive_ = true;
  std::uint64_t remaining_ = 0;
  std::size_t consumed_ = 0;
};

}  // namespace mailgauge::bench
