// The probe's plain line logger: one failure message per line on standard
// error, "YYYY/MM/DD HH:MM:SS <message>\n" in local time, with no level and
// no prefix. It is not the levelled logger: these lines never reach the log
// file.
//
// Thread safety: any thread. Each line goes out in one write call, so lines
// of concurrent probes never interleave.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mailgauge::probe {

// Writes `message` as one line. A failing write is ignored: there is nowhere
// left to report it.
void LogLine(std::string_view message);

// The line LogLine writes for `message` at `when`. Control bytes other than
// line feeds (which join the lines of a multi-line reply) and bytes that are
// not valid UTF-8 are escaped.
std::string FormatLine(std::string_view message, std::chrono::system_clock::time_point when);

// Sends the lines to `fd` instead of standard error (2 restores it); tests
// point it at a file of their own.
void SetLineOutputForTesting(int fd);

}  // namespace mailgauge::probe
