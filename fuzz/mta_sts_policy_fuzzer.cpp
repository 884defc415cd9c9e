// The MTA-STS policy parser against arbitrary policy bodies, and the TXT
// record readers against the same bytes cut into records at each line feed.
// A policy that parses keeps the promised bounds and each of its mx patterns
// covers the names it stands for; errors are one line without controls.
//
// Input: the policy body as a server sent it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "mtasts/policy.h"
#include "mtasts/records.h"

namespace {

using namespace mailgauge::mtasts;

void CheckError(const mailgauge::Status& status) {
  FUZZ_CHECK(!status.ok() && !status.message().empty());
  for (char c : status.message()) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7f);  // printable letters of any script stay as they are
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const mailgauge::Result<Policy> policy = ParsePolicy(input);
  if (policy.ok()) {
    FUZZ_CHECK(policy->max_age >= 0 && policy->max_age <= kMaxPolicyMaxAge);
    FUZZ_CHECK(!policy->mx.empty() || policy->mode == Mode::kNone);
    const std::string_view mode = ModeName(policy->mode);
    FUZZ_CHECK(mode == "enforce" || mode == "testing" || mode == "none");
    for (const std::string& pattern : policy->mx) {
      if (pattern.starts_with("*.")) {
        const std::string host = "x" + pattern.substr(1);
        FUZZ_CHECK(MxMatches(pattern, host));
        FUZZ_CHECK(!MxMatches(pattern, pattern.substr(2)));
        FUZZ_CHECK(!MxMatches(pattern, "a." + host));
      } else {
        FUZZ_CHECK(MxMatches(pattern, pattern));
      }
      FUZZ_CHECK(PolicyCovers(*policy, pattern.starts_with("*.") ? "x" + pattern.substr(1) : pattern));
    }
  } else {
    CheckError(policy.status());
  }

  std::vector<std::string> records;
  std::string_view rest = input;
  while (!rest.empty() && records.size() < 16) {
    const std::size_t lf = rest.find('\n');
    records.emplace_back(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  const mailgauge::Result<StsRecord> sts = ReadStsRecord(records);
  if (sts.ok()) {
    FUZZ_CHECK(!sts->id.empty() && sts->id.size() <= 32);
  } else {
    CheckError(sts.status());
  }
  const mailgauge::Result<TlsRptRecord> tlsrpt = ReadTlsRptRecord(records);
  if (tlsrpt.ok()) {
    FUZZ_CHECK(!tlsrpt->rua.empty());
  } else {
    CheckError(tlsrpt.status());
  }
  // Any two lines as pattern and host: no fault, and a name always covers itself.
  if (records.size() >= 2) {
    MxMatches(records[0], records[1]);
    if (!records[0].starts_with("*.") && !records[0].empty() && records[0] != ".") {
      FUZZ_CHECK(MxMatches(records[0], records[0]));
    }
  }
  return 0;
}
