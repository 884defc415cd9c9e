#include "log/file_rotator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "log/errno_text.h"
#include "util/quote.h"

namespace mailgauge::log {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;

// The path without its last element, "." when it has none, "/" for a file in
// the root; trailing slashes of the result are dropped.
std::string DirectoryPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

// mkdir -p with `kDirMode` for every directory it creates; stops silently at
// the first failure other than "already exists".
void MakeDirectories(const std::string& dir) {
  for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string prefix = dir.substr(0, at);
    if (::mkdir(prefix.c_str(), kDirMode) != 0 && errno != EEXIST) return;
    if (at == std::string::npos) return;
  }
}

std::chrono::system_clock::time_point ModificationTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileRotator::FileRotator(std::string base_path, std::int64_t max_size, std::chrono::nanoseconds max_age)
    : base_path_(std::move(base_path)), max_size_(max_size), max_age_(max_age) {}

FileRotator::~FileRotator() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FileRotator::GetLogPath(int n) const { return base_path_ + "." + std::to_string(n); }

WriteResult FileRotator::Write(std::string_view bytes) {
  if (Status s = SetupCurrent(); !s.ok()) return {0, std::move(s)};
  if (ShouldRotate()) {
    if (Status s = Rotate(); !s.ok()) return {0, std::move(s)};
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, Status::Error(detail::ErrnoText("write", base_path_, errno))};
    }
    written += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(written);
  return {written, Status::Ok()};
}

Status FileRotator::SetupCurrent() {
  if (held_) return Status::Ok();
  // The path (from the configuration file, where YAML can write "\0")
  // reaches the C calls as a C string, which would end at the NUL.
  if (base_path_.find('\0') != std::string::npos) {
    return Status::Error(detail::ErrnoText("open", util::EscapeForLog(base_path_), EINVAL));
  }
  struct stat st {};
  if (::stat(base_path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return Status::Error(detail::ErrnoText("stat", base_path_, errno));
    return CreateFresh();
  }
  const int fd = ::open(base_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Status::Error(detail::ErrnoText("open", base_path_, errno));
  fd_ = fd;
  held_ = true;
  size_ = static_cast<std::int64_t>(st.st_size);
  start_time_ = ModificationTime(st);
  return Status::Ok();
}

Status FileRotator::CreateFresh() {
  const int fd = ::open(base_path_.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return Status::Error(detail::ErrnoText("open", base_path_, errno));
  fd_ = fd;
  held_ = true;
  size_ = 0;
  start_time_ = std::chrono::system_clock::now();
  return Status::Ok();
}

bool FileRotator::ShouldRotate() const {
  return size_ > max_size_ || std::chrono::system_clock::now() - start_time_ > max_age_;
}

bool FileRotator::Exists(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status FileRotator::Rotate() {
  // Whatever fails below, the closed file is no longer held: the next write
  // reopens the current file and tries the rotation again, so a passing fault
  // (the log file deleted behind our back, a backup briefly in the way) costs
  // one line, not every line until the process restarts.
  held_ = false;
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error, so it
  // must never be closed a second time.
  if (fd >= 0 && ::close(fd) != 0) return Status::Error(detail::ErrnoText("close", base_path_, errno));
  auto rename = [this](const std::string& from, const std::string& to) {
    return rename_ ? rename_(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
  };
  // A retry goes on from the step that failed last time: starting over would
  // shift the backups again at every attempt and, with a fault that
  // persists, push every one of them out. It starts over only when the
  // place the step moves a file to has been taken meanwhile.
  int step = first_step_;
  if (step < kKeepFiles - 1 && Exists(GetLogPath(step + 1))) step = kKeepFiles - 1;
  for (; step >= 1; --step) {
    first_step_ = step;
    const std::string from = GetLogPath(step);
    if (!Exists(from)) continue;
    if (step == kKeepFiles - 1) {
      if (std::remove(from.c_str()) != 0) return Status::Error(detail::ErrnoText("remove", from, errno));
    } else {
      const std::string to = GetLogPath(step + 1);
      if (rename(from, to) != 0) return Status::Error(detail::ErrnoText("rename", from + " " + to, errno));
    }
  }
  first_step_ = 0;
  const std::string first = GetLogPath(1);
  if (rename(base_path_, first) != 0) {
    return Status::Error(detail::ErrnoText("rename", base_path_ + " " + first, errno));
  }
  first_step_ = kKeepFiles - 1;
  return CreateFresh();
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_size_bytes,
                                            std::chrono::nanoseconds max_age) {
  const std::string dir = DirectoryPart(path);
  struct stat st {};
  if (dir.find('\0') == std::string::npos && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    MakeDirectories(dir);
  }
  return std::make_unique<FileRotator>(std::move(path), max_size_bytes, max_age);
}

}  // namespace mailgauge::log
