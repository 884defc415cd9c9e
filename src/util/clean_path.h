// Lexical path cleaning, shared by file names (configuration, web
// configuration) and request paths. A pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace mailgauge::util {

// The shortest path naming the same place by lexical rules alone: repeated
// and trailing slashes, "." elements and each ".." together with the name
// before it removed; a ".." at the root of a rooted path is dropped, one
// at the start of a relative path stays. "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace mailgauge::util
