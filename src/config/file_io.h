// The few file-system operations the configuration readers need, with error
// texts that name the path.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::config::detail {

// The largest configuration file read; a larger one (or a device that never
// ends) is refused instead of exhausting memory.
inline constexpr std::size_t kMaxConfigFileBytes = 64 * 1024 * 1024;

// The errno of a status query of `path`; 0 when the query succeeds.
int StatError(const std::string& path);

// The whole content of a file. `open_failed`, when given, tells whether the
// failure happened while opening (as opposed to reading).
Result<std::string> ReadWholeFile(const std::string& path, bool* open_failed = nullptr);

// The whole content of a regular file, for secrets handed over in a file. A
// named pipe, a device or a socket is refused without waiting on it: opening
// a pipe for reading would block until some writer came.
Result<std::string> ReadRegularFile(const std::string& path);

// A password file's content with one final line end (LF or CRLF) removed;
// only a regular file (ReadRegularFile). The error starts "password_file: ".
Result<std::string> ReadPasswordFile(const std::string& path);

// `path` made absolute against the working directory, then cleaned
// (util::CleanPath).
Result<std::string> AbsoluteCleanPath(const std::string& path);

}  // namespace mailgauge::config::detail
