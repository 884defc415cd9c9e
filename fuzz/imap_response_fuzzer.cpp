// The IMAP response reader and parser against arbitrary server bytes. The
// responses, their parsed forms and the error must not depend on how the
// socket happened to deliver the bytes: the stream is read whole, byte by
// byte, and in chunks whose sizes the input chooses, and all three runs must
// agree. Small limits let short inputs reach every limit; every response is
// then parsed, and every error text checked for its quoting.
//
// Input: one byte k, then k % 8 chunk sizes (one byte each, 0 read as 256),
// then the stream.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "imap/header_field.h"
#include "imap/reader.h"
#include "imap/response.h"

namespace {

using mailgauge::imap::ReaderLimits;
using mailgauge::imap::ResponseReader;

constexpr ReaderLimits kLimits{.max_line_bytes = 300, .max_literal_bytes = 600, .max_response_bytes = 2000};

struct Outcome {
  std::vector<std::string> responses;
  bool failed = false;
  std::string error;
};

void CheckPrintable(std::string_view text) {
  FUZZ_CHECK(!text.empty());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte < 0x7f);
  }
}

// Reads `stream` delivered in pieces of the given sizes (cycled).
Outcome Read(std::string_view stream, const std::vector<std::size_t>& sizes) {
  Outcome outcome;
  ResponseReader reader(kLimits);
  std::size_t next_size = 0;
  while (!stream.empty() && !outcome.failed) {
    const std::size_t size = sizes.empty() ? stream.size() : sizes[next_size++ % sizes.size()];
    std::string_view piece = stream.substr(0, size);
    stream.remove_prefix(piece.size());
    for (;;) {
      const ResponseReader::Progress progress = reader.Consume(piece);
      if (progress == ResponseReader::Progress::kNeedMore) {
        FUZZ_CHECK(piece.empty());
        break;
      }
      if (progress == ResponseReader::Progress::kFailed) {
        outcome.failed = true;
        outcome.error = reader.error().message();
        CheckPrintable(outcome.error);
        // A failed reader stays failed.
        std::string_view more = "A1 OK done\r\n";
        FUZZ_CHECK(reader.Consume(more) == ResponseReader::Progress::kFailed);
        break;
      }
      outcome.responses.push_back(reader.TakeResponse());
    }
  }
  return outcome;
}

void CheckParsed(const std::string& raw) {
  FUZZ_CHECK(raw.size() <= kLimits.max_response_bytes);
  const auto parsed = mailgauge::imap::ParseResponse(raw);
  if (!parsed.ok()) {
    // Server bytes reach the error only quoted.
    CheckPrintable(parsed.status().message());
    return;
  }
  const mailgauge::imap::Response& response = *parsed;
  if (response.kind == mailgauge::imap::ResponseKind::kTagged) {
    FUZZ_CHECK(!response.tag.empty());
    FUZZ_CHECK(response.condition == mailgauge::imap::Condition::kOk ||
               response.condition == mailgauge::imap::Condition::kNo ||
               response.condition == mailgauge::imap::Condition::kBad);
  }
  for (const std::string& name : response.capabilities.names()) {
    FUZZ_CHECK(response.capabilities.Has(name));
    for (char c : name) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
  }
  for (const auto& section : response.fetch.sections) {
    // A value is a part of the response, never more.
    if (section.value) FUZZ_CHECK(section.value->size() <= raw.size());
    if (section.value) (void)mailgauge::imap::HeaderValue(*section.value, "X-Mailgauge-Probe");
  }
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

  const Outcome whole = Read(input, {});
  const Outcome bytewise = Read(input, {1});
  const Outcome chunked = Read(input, sizes);
  for (const Outcome* other : {&bytewise, &chunked}) {
    FUZZ_CHECK(other->responses == whole.responses);
    FUZZ_CHECK(other->failed == whole.failed);
    FUZZ_CHECK(other->error == whole.error);
  }
  for (const std::string& raw : whole.responses) CheckParsed(raw);
  // The parser on its own, on bytes the reader never framed.
  CheckParsed(std::string(input.substr(0, kLimits.max_response_bytes)));
  return 0;
}
