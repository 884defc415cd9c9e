// The SMTP reply reader against arbitrary server bytes. Whatever the bytes,
// the replies and the error must not depend on how the socket happened to
// deliver them: the stream is read whole, byte by byte, and in chunks whose
// sizes the input chooses, and all three runs must agree. Every reply and
// error text is also checked for its bounds and its quoting.
//
// Input: one byte k, then k % 8 chunk sizes (one byte each, 0 read as 256),
// then the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "smtp/reply.h"

namespace {

using mailgauge::smtp::Reply;
using mailgauge::smtp::ReplyReader;

struct Outcome {
  std::vector<Reply> replies;
  bool failed = false;
  std::string error;
};

bool SameReplies(const std::vector<Reply>& a, const std::vector<Reply>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].code != b[i].code || a[i].text != b[i].text) return false;
  }
  return true;
}

void CheckQuoted(std::string_view quoted) {
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"');
  for (char c : quoted) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte < 0x7f);
  }
}

// Reads `stream` delivered in pieces of the given sizes (cycled).
Outcome Read(std::string_view stream, const std::vector<std::size_t>& sizes, bool reuse_reply) {
  Outcome outcome;
  ReplyReader reader;
  Reply reused;
  std::size_t next_size = 0;
  while (!stream.empty() && !outcome.failed) {
    const std::size_t size = sizes.empty() ? stream.size() : sizes[next_size++ % sizes.size()];
    std::string_view piece = stream.substr(0, size);
    stream.remove_prefix(piece.size());
    for (;;) {
      const ReplyReader::Progress progress = reader.Consume(piece);
      if (progress == ReplyReader::Progress::kNeedMore) {
        FUZZ_CHECK(piece.empty());
        break;
      }
      if (progress == ReplyReader::Progress::kFailed) {
        outcome.failed = true;
        outcome.error = reader.error().message();
        FUZZ_CHECK(!outcome.error.empty());
        // Server bytes reach the error only quoted.
        for (char c : outcome.error) {
          const auto byte = static_cast<unsigned char>(c);
          FUZZ_CHECK(byte >= 0x20 && byte < 0x7f);
        }
        // A failed reader stays failed.
        std::string_view more = "250 ok\r\n";
        FUZZ_CHECK(reader.Consume(more) == ReplyReader::Progress::kFailed);
        break;
      }
      if (reuse_reply) {
        reader.TakeReply(reused);
        outcome.replies.push_back(reused);
      } else {
        outcome.replies.push_back(reader.TakeReply());
      }
    }
  }
  return outcome;
}

void CheckReply(const Reply& reply) {
  FUZZ_CHECK(reply.code >= 100 && reply.code <= 599);
  FUZZ_CHECK(reply.text.size() <= mailgauge::smtp::kMaxReplyTextBytes);
  const std::string prefix = "SMTP error " + std::to_string(reply.code);
  const std::string error = mailgauge::smtp::ReplyErrorText(reply);
  FUZZ_CHECK(error.starts_with(prefix));
  FUZZ_CHECK(error.size() <= prefix.size() + 2 + reply.text.size());
  CheckQuoted(mailgauge::smtp::QuoteForError(reply.text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t count = static_cast<unsigned char>(input[0]) % 8;
  input.remove_prefix(1);
  if (input.size() < count) return 0;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    sizes.push_back(byte == 0 ? 256 : byte);
  }
  input.remove_prefix(count);

  const Outcome whole = Read(input, {}, false);
  const Outcome bytewise = Read(input, {1}, true);
  const Outcome chunked = Read(input, sizes, count % 2 == 1);
  for (const Outcome* other : {&bytewise, &chunked}) {
    FUZZ_CHECK(SameReplies(other->replies, whole.replies));
    FUZZ_CHECK(other->failed == whole.failed);
    FUZZ_CHECK(other->error == whole.error);
  }
  for (const Reply& reply : whole.replies) CheckReply(reply);
  CheckQuoted(mailgauge::smtp::QuoteForError(input));
  return 0;
}
