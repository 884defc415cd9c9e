/*
 * Turns a text exposition into a map for lookups, leaving out comment lines and lines without a
 * space.
 */
#include "integration/exposition_text.h"

#include <cstdlib>
#include <sstream>

namespace mailgauge::testing {

std::map<std::string, double> ParseSamples(const std::string& exposition) {
  std::map<std::string, double> samples;
  std::stringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Label values may hold spaces, so the last one splits: `a{b="c d"} 2` gives 2.
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

}  // namespace mailgauge::testing
