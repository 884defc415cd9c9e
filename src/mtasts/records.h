// The two TXT records that announce a domain's SMTP TLS policies: the
// MTA-STS record at _mta-sts.<domain> ("v=STSv1; id=20240101T000000") and
// the TLS reporting record at _smtp._tls.<domain> ("v=TLSRPTv1;
// rua=mailto:tls@example.com").
//
// Each reader takes every TXT record found at the name, as the DNS answer
// parser joins them, and applies the senders' rule: records that do not open
// with the version are someone else's and are dropped; of the rest there
// must be exactly one, and it must be well formed, or the domain has no such
// policy. The error (kNotFound for no record, kInvalidArgument otherwise)
// says which; it quotes record text only escaped.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "util/status.h"

namespace mailgauge::mtasts {

struct StsRecord {
  std::string id;  // 1 to 32 letters and digits; a new id announces a new policy
};

// Reads the MTA-STS record among `txt_records`. Fields are separated by ';'
// with optional spaces and tabs around it, a final ';' allowed; "v=STSv1"
// comes first; "id" is required once; other fields need a well-formed name
// and value and are otherwise ignored.
Result<StsRecord> ReadStsRecord(std::span<const std::string> txt_records);

struct TlsRptRecord {
  std::vector<std::string> rua;  // where reports go: mailto: or https: URIs
};

// Reads the TLS reporting record among `txt_records`, with the same field
// syntax; "rua" is required once and lists one or more URIs separated by
// ',' (optional spaces around), each "mailto:" or "https:" followed by text.
Result<TlsRptRecord> ReadTlsRptRecord(std::span<const std::string> txt_records);

}  // namespace mailgauge::mtasts
