// FileRotator: the rotating log file the logger writes its lines to.
//
// It appends to one file and, before a write, replaces that file with a fresh
// one once the file holds more than `max_size` bytes or has been in use longer
// than `max_age`, keeping four numbered backups beside it: "<path>.1" (newest)
// to "<path>.4" (oldest). The size is counted in memory; the age of a file
// found at start-up runs from its last modification time.
//
// Thread safety: none of its own. The process-wide logger calls Write only
// under its lock; any other user must serialise calls the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::log {

// The outcome of one write: the bytes that reached the file, and whether the
// write as a whole succeeded.
struct WriteResult {
  std::size_t written = 0;
  Status status;
};

class FileRotator {
 public:
  // Generations kept, the current file included.
  static constexpr int kKeepFiles = 5;

  // Opens nothing; see NewFileRotator.
  FileRotator(std::string base_path, std::int64_t max_size, std::chrono::nanoseconds max_age);
  ~FileRotator();
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Writes `bytes` to the current file, first opening it (appending to an
  // existing file, else creating it with mode 0666 before the umask) and
  // rotating when it is over its size or age. A file of exactly `max_size`
  // bytes is not over its size, and the check runs before the write, so the
  // line that crosses the size still goes to the old file.
  //
  // Failures, each returned with the bytes written so far (0 unless the file
  // write itself failed part-way):
  //  - the file can't be opened or created: nothing is held, the next write
  //    tries again;
  //  - closing the file, removing the oldest backup or a rename fails during
  //    a rotation: that line is lost and nothing is held, so the next write
  //    reopens the current file and tries the rotation again, going on from
  //    the step that failed: the backups already shifted are not shifted
  //    again, so a fault that persists (a current file that cannot be
  //    renamed) costs lines but never the backups;
  //  - creating the new file after the renames fails: nothing is held, the
  //    next write creates the file afresh;
  //  - the path holds a NUL byte: it names no file ("Invalid argument").
  WriteResult Write(std::string_view bytes);

  // Renames go through `rename` instead of ::rename, so tests can make one
  // fail. Call before the first write.
  using RenameFunction = std::function<int(const char* from, const char* to)>;
  void SetRenameForTesting(RenameFunction rename) { rename_ = std::move(rename); }

  const std::string& base_path() const { return base_path_; }
  // Backup path n: "<base path>.<n>".
  std::string GetLogPath(int n) const;

 private:
  Status SetupCurrent();
  bool ShouldRotate() const;
  Status Rotate();
  Status CreateFresh();
  bool Exists(const std::string& path) const;

  std::string base_path_;
  std::int64_t max_size_;
  std::chrono::nanoseconds max_age_;
  bool held_ = false;  // an open current file, `fd_`
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::chrono::system_clock::time_point start_time_;
  // The step the next rotation starts with: n from kKeepFiles - 1 down to 1
  // moves backup n up (the oldest is removed), 0 renames the current file.
  int first_step_ = kKeepFiles - 1;
  RenameFunction rename_;
};

// Makes a rotator for `path`. When the directory part of the path does not
// exist it is created, with any missing parents, mode 0755 before the umask;
// a failure there is ignored (the first write reports it). Never fails.
std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_size_bytes,
                                            std::chrono::nanoseconds max_age);

}  // namespace mailgauge::log
