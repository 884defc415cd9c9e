/*
 * Reads whole files up to a size limit and makes paths absolute, turning failures into error
 * texts. Both file readers open a descriptor and hand it to one shared loop, which closes it on
 * every way out. The stricter reader judges the kind of file between those two steps, and the
 * password reader builds on it by trimming a line end. No state is kept between calls.
 */
#include "config/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/clean_path.h"

namespace mailgauge::config::detail {
namespace {

// strerror_r: the texts may be made from several threads at once.
std::string SystemErrorText(int error) {
  char buffer[256];
  // The GNU form returns a pointer to the text, which need not be buffer, so the returned pointer
  // is what the string is made from.
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::string ErrorText(std::string_view operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + SystemErrorText(error);
}

// Reads what is left of `fd` and closes it.
Result<std::string> ReadAndClose(int fd, const std::string& path) {
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's error is saved first.
      const int error = errno;
      ::close(fd);
      return Status::Error(ErrorText("read", path, error));
    }
    if (n == 0) break;
    // Tested before appending, so content never grows past the limit; a file of exactly
    // kMaxConfigFileBytes still passes.
    if (content.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
      ::close(fd);
      return Status::Error("read " + path + ": file larger than " + std::to_string(kMaxConfigFileBytes) +
                           " bytes");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Repeats an open that a signal interrupted. On failure it returns -1 and leaves errno for the
// caller's error text.
int Open(const std::string& path, int flags) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int StatError(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

Result<std::string> ReadWholeFile(const std::string& path, bool* open_failed) {
  if (open_failed != nullptr) *open_failed = false;
  const int fd = Open(path, 0);
  if (fd < 0) {
    if (open_failed != nullptr) *open_failed = true;
    return Status::Error(ErrorText("open", path, errno));
  }
  return ReadAndClose(fd, path);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK lets the open of a pipe return at once; the kind of file is
  // then judged on the descriptor itself, so no rename in between can
  // swap in a pipe. A regular file ignores O_NONBLOCK.
  const int fd = Open(path, O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Status::Error(ErrorText("open", path, errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Status::Error(ErrorText("stat", path, error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Status::Error(path + " is not a regular file");
  }
  return ReadAndClose(fd, path);
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  Result<std::string> secret = ReadRegularFile(path);
  if (!secret.ok()) return Status::Error("password_file: " + secret.status().message());
  std::string password = std::move(*secret);
  // CRLF is tested first, since the LF branch would leave the CR behind. One line end goes, no
  // more: "pw\n\n" becomes "pw\n".
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  return password;
}

Result<std::string> AbsoluteCleanPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return util::CleanPath(path);
  std::vector<char> buffer(4096);
  // getcwd fails with ERANGE while the buffer is too small, so it doubles from 4096 bytes; the
  // last try has 2 MiB. Any other error ends the loop at once.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1u << 20)) {
      return Status::Error("getwd: " + SystemErrorText(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
  return util::CleanPath(std::string(buffer.data()) + "/" + path);
}

}  // namespace mailgauge::config::detail
