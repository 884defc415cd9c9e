// The DNS answer parser against arbitrary resolver bytes. Whatever the
// bytes, the parser returns a value or an error, within bounds: names are
// printable and at most four bytes per wire byte, only the list of the
// question's type is filled, and a parsed question can be asked again and
// reads back the same. The DANE judgements run over whatever TLSA records
// came out.
//
// Input: the reply as a resolver sent it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dns/answer.h"
#include "dns/dane.h"
#include "dns/query.h"
#include "fuzz_check.h"

namespace {

using namespace mailgauge::dns;

void CheckName(const std::string& name) {
  FUZZ_CHECK(name.size() <= 4 * 255);
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte > 0x20 && byte < 0x7f);
    FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  FUZZ_CHECK(!name.ends_with('.'));
}

void CheckPrintable(const std::string& text) {
  FUZZ_CHECK(!text.empty());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte < 0x7f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const mailgauge::Result<Answer> answer = ParseAnswer(input);
  if (!answer.ok()) {
    FUZZ_CHECK(answer.status().kind() == mailgauge::Status::Kind::kProtocol);
    CheckPrintable(answer.status().message());
    return 0;
  }
  CheckName(answer->name);
  FUZZ_CHECK(answer->aliases.size() <= kMaxCnameChain);
  for (const std::string& alias : answer->aliases) CheckName(alias);
  for (const MxRecord& mx : answer->mx) CheckName(mx.exchange);
  const RecordType type = answer->type;
  FUZZ_CHECK(answer->mx.empty() || type == RecordType::kMx);
  FUZZ_CHECK(answer->tlsa.empty() || type == RecordType::kTlsa);
  FUZZ_CHECK(answer->txt.empty() || type == RecordType::kTxt);
  FUZZ_CHECK(answer->a.empty() || type == RecordType::kA);
  FUZZ_CHECK(answer->aaaa.empty() || type == RecordType::kAaaa);
  std::size_t text_bytes = 0;
  for (const std::string& text : answer->txt) text_bytes += text.size();
  FUZZ_CHECK(text_bytes <= size);

  const TlsaSetVerdict verdict = ClassifyTlsaSet(answer->tlsa);
  FUZZ_CHECK((verdict == TlsaSetVerdict::kNoRecords) == answer->tlsa.empty());
  FUZZ_CHECK(!RolloverReady(answer->tlsa, {}));
  for (const TlsaRecord& record : answer->tlsa) FUZZ_CHECK(!TlsaUsabilityText(ClassifyTlsa(record)).empty());

  // A question name without escapes can be asked again, and reads back.
  if (!answer->name.empty() && answer->name.find('\\') == std::string::npos) {
    QueryOptions options;
    options.id = answer->header.id;
    const mailgauge::Result<std::string> query = BuildQuery(answer->name, type, options);
    FUZZ_CHECK(query.ok());
    std::string response = *query;
    response[2] = static_cast<char>(response[2] | 0x80);
    const mailgauge::Result<Answer> again = ParseAnswer(response);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again->name == answer->name && again->type == type && again->header.id == answer->header.id);
  }
  return 0;
}
