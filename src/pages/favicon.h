// The page icon served at "/favicon.ico": a Windows icon file with one
// 32x32 image of 32 bits per pixel, drawn by code on first use.
//
// The bytes are built once (thread-safe static initialisation) and never
// change, so any thread may read them.
#pragma once

#include <cstddef>
#include <string>

namespace mailgauge::pages {

inline constexpr std::size_t kFaviconSize = 4286;

// The icon file, kFaviconSize bytes.
const std::string& FaviconBytes();

}  // namespace mailgauge::pages
