/*
 * Turns a SavedState into a small text file and back: a header line, then one line per message or
 * watermark with its values separated by spaces. Load reads the whole file before parsing it, and
 * Save builds the whole text before touching the disk. Values are written without quoting, so
 * tokens, route names and folder names must contain no white space.
 */
#include "roundtrip/state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace mailgauge::roundtrip {
namespace {

// Must match exactly: a file with any other first line loads as empty. A change to the line format
// needs a new header.
constexpr std::string_view kHeader = "mailgauge-roundtrip-state 1";

// Reads errno, so call it before anything else can change that.
Status SystemError(const std::string& what, const std::string& path) {
  return Status::Error(Status::Kind::kIoError, what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

StateStore::StateStore(const std::string& state_dir) : path_(state_dir + "/" + std::string(kFile)) {}

Result<SavedState> StateStore::Load() const {
  SavedState state;
  std::FILE* file = std::fopen(path_.c_str(), "re");
  if (file == nullptr) {
    if (errno == ENOENT) return state;
    return SystemError("cannot open", path_);
  }
  std::string text;
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
  // asked before fclose.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return SystemError("cannot read", path_);

  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kHeader) return state;
  std::size_t entries = 0;
  while (std::getline(lines, line) && entries < kMaxEntries) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "message") {
      SavedMessage message;
      int lost = 0;
      // A line with a missing or non-numeric value is dropped and does not count towards
      // kMaxEntries; further words are ignored.
      if (words >> message.token >> message.accepted_unix_ms >> lost) {
        message.lost = lost != 0;
        state.messages.push_back(std::move(message));
        ++entries;
      }
    } else if (kind == "watermark") {
      SavedWatermark mark;
      if (words >> mark.route >> mark.folder >> mark.uid_validity >> mark.next_uid) {
        state.watermarks.push_back(std::move(mark));
        ++entries;
      }
    }
  }
  return state;
}

Status StateStore::Save(const SavedState& state) const {
  std::string text(kHeader);
  text += '\n';
  for (const SavedMessage& message : state.messages) {
    text += "message " + message.token + " " + std::to_string(message.accepted_unix_ms) + " " +
            (message.lost ? "1" : "0") + "\n";
  }
  for (const SavedWatermark& mark : state.watermarks) {
    text += "watermark " + mark.route + " " + mark.folder + " " + std::to_string(mark.uid_validity) + " " +
            std::to_string(mark.next_uid) + "\n";
  }
  // In the same directory as the real file, because rename replaces atomically only within one
  // file system.
  const std::string temporary = path_ + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("cannot create", temporary);
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from `done`.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the real name does not come to point at contents that never
  // reached the disk.
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
    // Built before unlink, which could overwrite errno.
    Status error = SystemError("cannot write", path_);
    ::unlink(temporary.c_str());
    return error;
  }
  return Status::Ok();
}

}  // namespace mailgauge::roundtrip
