// Reading a text exposition back in process tests: sample name with its
// labels, exactly as written ("probe_tls_info{fingerprint_sha256=\"ab\"}"),
// mapped to its value.
#pragma once

#include <map>
#include <string>

namespace mailgauge::testing {

std::map<std::string, double> ParseSamples(const std::string& exposition);

}  // namespace mailgauge::testing
