/*
 * Checks the rotating log file against real files in temporary directories: a rotator gets a path,
 * a size limit and an age limit, lines are written, and the current file and its numbered backups
 * are compared with expected text. WriteOk serves the writes that must succeed, while the failure
 * tests call Write directly and look at the status, its message and the count written. Those tests
 * break something on disk or in the process, expect one or more lines to be lost, undo the damage
 * and then expect the same rotator to write again.
 */
#include "log/file_rotator.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.h"

namespace mailgauge::log {
namespace {

using namespace std::chrono_literals;
using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A year is far longer than any file here gets old, so tests that pass it see rotation by size
// alone. It is about 3.2e16 ns, well inside a 64-bit count.
constexpr std::chrono::nanoseconds kLongAge = std::chrono::hours(24 * 365);

// The mask drops the file type bits of st_mode, so the result compares directly with values such
// as 0755. After a failed stat the zeroed struct makes it return 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the access and modification times to the same whole second. The dropped fraction doesn't
// matter, since the tests stay many minutes away from the age limit. A failed ASSERT leaves only
// this helper, not the test that called it.
void SetModificationTime(const std::string& path, std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A write counts as good only if the status is ok and the count covers the whole line. As the
// ASSERTs return from this helper alone, the calling test goes on after a failure.
void WriteOk(FileRotator& rotator, const std::string& bytes) {
  const WriteResult result = rotator.Write(bytes);
  ASSERT_TRUE(result.status.ok()) << result.status.message();
  ASSERT_EQ(result.written, bytes.size());
}

// Sets the umask for the life of the object.
class Umask {
 public:
  // umask() returns the mask it replaces, so one call both sets the new mask and saves the old.
  // The mask belongs to the whole process, hence the restore in the destructor.
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(FileRotatorTest, ConstructionCreatesTheDirectoryOnlyAndWritesCreateTheFile) {
  // With an empty mask the modes the rotator asks for reach the disk unchanged. Under the common
  // 022 the file would show 0644 instead of 0666.
  Umask umask(0);
  TempDir dir;
  const std::string path = dir.File("a/b/mailgauge.log");
  auto rotator = NewFileRotator(path, 1000, kLongAge);
  EXPECT_EQ(ModeOf(dir.File("a")), 0755);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0755);
  EXPECT_FALSE(Exists(path));

  WriteOk(*rotator, "one\n");
  WriteOk(*rotator, "two\n");
  EXPECT_EQ(ModeOf(path), 0666);
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
}

TEST(FileRotatorTest, RelativePathInTheWorkingDirectory) {
  TempDir dir;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    // The path has no directory part, so it is resolved against the working directory at the time
    // of use. The write must therefore happen before the old directory is set again.
    auto rotator = NewFileRotator("plain.log", 1000, kLongAge);
    WriteOk(*rotator, "x\n");
  }
  std::filesystem::current_path(saved);
  EXPECT_EQ(ReadFile(dir.File("plain.log")), "x\n");
}

TEST(FileRotatorTest, ExistingFileIsAppendedAndKeepsItsAge) {
  TempDir dir;
  const std::string path = dir.File("m.log");
  WriteFile(path, "old\n");
  // Ten minutes is under the one-hour limit, so the old text stays and the new line joins it.
  SetModificationTime(path, std::chrono::system_clock::now() - 10min);
  auto rotator = NewFileRotator(path, 1000, 1h);
  WriteOk(*rotator, "new\n");
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  EXPECT_FALSE(Exists(path + ".1"));
}

TEST(FileRotatorTest, ExistingFileOlderThanMaxAgeIsRotatedByTheFirstWrite) {
  TempDir dir;
  const std::string path = dir.File("m.log");
  WriteFile(path, "yesterday\n");
  // The rotator is brand new and the file holds only 10 bytes of the 1000 allowed, so nothing but
  // the age of the file on disk can cause this rotation.
  SetModificationTime(path, std::chrono::system_clock::now() - 2h);
  auto rotator = NewFileRotator(path, 1000, 1h);
  WriteOk(*rotator, "today\n");
  EXPECT_EQ(ReadFile(path + ".1"), "yesterday\n");
  EXPECT_EQ(ReadFile(path), "today\n");
}

// The limit is compared with the size before a write, without the new line. With a limit of 4,
// "123" makes 3 bytes, "45" still joins and makes 5, and only "6" finds the file over the limit. A
// file can thus pass its limit by the line that crosses it.
TEST(FileRotatorTest, SizeIsOnlyExceededPastMaxSize) {
  struct Case {
    const char* name;
    std::int64_t max_size;
    std::vector<std::string> writes;
    std::string want_current;
    std::string want_backup;  // "" when no backup may exist
  };
  const std::vector<Case> cases = {
      // 5 + 5 = 10 is not over 10, so "abc" joins; 13 is, so "d" starts afresh.
      {"counted in memory", 10, {"12345", "67890", "abc", "d"}, "d", "1234567890abc"},
      {"exactly max size is kept", 10, {"1234567890", "x"}, "1234567890x", ""},
      {"crossing line stays in the old file", 4, {"123", "45", "6"}, "6", "12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("m.log");
    auto rotator = NewFileRotator(path, c.max_size, kLongAge);
    for (const std::string& w : c.writes) WriteOk(*rotator, w);
    EXPECT_EQ(ReadFile(path), c.want_current);
    if (c.want_backup.empty()) {
      EXPECT_FALSE(Exists(path + ".1"));
    } else {
      EXPECT_EQ(ReadFile(path + ".1"), c.want_backup);
    }
  }
}

TEST(FileRotatorTest, TenMegabyteFileRotatesAfterTheLineThatCrossesIt) {
  TempDir dir;
  const std::string path = dir.File("m.log");
  WriteFile(path, "");
  // Growing the file this way gives it its size without writing the bytes. The rotator must count
  // what is already there: 10,000,000 is not over the limit, so the 9 bytes of "crossing\n" still
  // go in.
  std::filesystem::resize_file(path, 10'000'000);
  auto rotator = NewFileRotator(path, 10'000'000, kLongAge);
  WriteOk(*rotator, "crossing\n");
  EXPECT_FALSE(Exists(path + ".1"));
  EXPECT_EQ(std::filesystem::file_size(path), 10'000'009u);
  WriteOk(*rotator, "next\n");
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), 10'000'009u);
  EXPECT_EQ(ReadFile(path), "next\n");
}

// Checks the current file and the backups .1 to .4 in order; "-" for missing.
void ExpectGenerations(const std::string& path, const std::vector<std::string>& want) {
  // Index 0 is the current file and index n the backup ".n". ReadFile returns an empty string for
  // a missing file too, which is why absence has its own marker and is checked with Exists.
  for (std::size_t n = 0; n < want.size(); ++n) {
    const std::string file = n == 0 ? path : path + "." + std::to_string(n);
    if (want[n] == "-") {
      EXPECT_FALSE(Exists(file)) << file;
    } else {
      EXPECT_EQ(ReadFile(file), want[n]) << file;
    }
  }
  // Four backups are the most that may exist, so this holds whatever the test wrote.
  EXPECT_FALSE(Exists(path + ".5"));
}

TEST(FileRotatorTest, MaxSizeZeroGivesEachLineAFileAndKeepsFourBackups) {
  TempDir dir;
  const std::string path = dir.File("m.log");
  auto rotator = NewFileRotator(path, 0, kLongAge);
  WriteOk(*rotator, "1");
  WriteOk(*rotator, "2");
  WriteOk(*rotator, "3");
  // "1" goes into a new file, whose 0 bytes are not over 0. "2" finds 1 byte and rotates, and so
  // does "3", which leaves two backups.
  ExpectGenerations(path, {"3", "2", "1", "-", "-"});
  for (const char* line : {"4", "5", "6", "7"}) WriteOk(*rotator, line);
  ExpectGenerations(path, {"7", "6", "5", "4", "3"});
}

TEST(FileRotatorTest, MaxAgeZeroRotatesBeforeEveryWrite) {
  TempDir dir;
  const std::string path = dir.File("m.log");
  auto rotator = NewFileRotator(path, 1'000'000, 0ns);
  // The very first file is already "older" than zero when the first line
  // comes, so it goes to a backup empty.
  WriteOk(*rotator, "1");
  ExpectGenerations(path, {"1", "", "-", "-", "-"});
  for (const char* line : {"2", "3", "4", "5", "6"}) WriteOk(*rotator, line);
  // Seven files have existed by now, the empty one and "1" to "6". The current file and four
  // backups remain, so the empty one and "1" have dropped off the end.
  ExpectGenerations(path, {"6", "5", "4", "3", "2"});
}

TEST(FileRotatorTest, GapsInTheBackupsMoveUp) {
  TempDir dir;
  const std::string path = dir.File("m.log");
  WriteFile(path, "current");
  WriteFile(path + ".2", "two");
  auto rotator = NewFileRotator(path, 0, kLongAge);
  WriteOk(*rotator, "fresh");
  // Each file moves by exactly one place: "two" from .2 to .3 and "current" to .1. The gap at .1
  // moves along to .2 instead of being closed, and a missing backup doesn't count as a failed
  // rename.
  ExpectGenerations(path, {"fresh", "current", "-", "two", "-"});
}

TEST(FileRotatorTest, OpenFailureHoldsNothingAndRecovers) {
  TempDir dir;
  // A plain file where the log directory should be: fails even for root.
  WriteFile(dir.File("logs"), "not a directory");
  const std::string path = dir.File("logs/m.log");
  // Construction reports nothing even though the directory can't be made; the error comes out with
  // the first write.
  auto rotator = NewFileRotator(path, 1000, kLongAge);

  const WriteResult failed = rotator->Write("lost\n");
  EXPECT_FALSE(failed.status.ok());
  EXPECT_EQ(failed.written, 0u);
  EXPECT_EQ(failed.status.message(), "stat " + path + ": Not a directory");

  std::filesystem::remove(dir.File("logs"));
  std::filesystem::create_directory(dir.File("logs"));
  WriteOk(*rotator, "back\n");
  // Only the new line is there: the failed one was not kept for a later try.
  EXPECT_EQ(ReadFile(path), "back\n");
}

TEST(FileRotatorTest, OpenFailureOnDirectoryAtThePath) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("m.log"));
  auto rotator = NewFileRotator(dir.File("m.log"), 1000, kLongAge);
  const WriteResult failed = rotator->Write("lost\n");
  // Here the path itself can be looked up, so the failure comes from opening it and the message
  // starts with "open" rather than "stat".
  EXPECT_EQ(failed.status.message(), "open " + dir.File("m.log") + ": Is a directory");
  std::filesystem::remove(dir.File("m.log"));
  WriteOk(*rotator, "back\n");
}

// A failed rotation loses the line it was for, but not the ones after it: the
// rotator lets go of its closed file and the next write starts over. It never
// touches a descriptor it no longer owns, even one the process has reused.
TEST(FileRotatorTest, FailedRotationLosesOneLineThenRecovers) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to plain function pointers. They get the path as an
    // argument because each case makes its own directory inside the loop.
    void (*break_it)(const std::string& path);
    void (*mend_it)(const std::string& path);
    std::string want_error;  // prefix of the failure
  };
  const std::vector<Case> cases = {
      {"current file deleted behind the rotator's back",
       [](const std::string& path) { std::filesystem::remove(path); },
       [](const std::string&) {}, "rename "},
      {"oldest backup can't be removed",
       [](const std::string& path) { std::filesystem::create_directories(path + ".4/keep"); },
       [](const std::string& path) { std::filesystem::remove_all(path + ".4"); }, "remove "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("m.log");
    auto rotator = NewFileRotator(path, 0, kLongAge);
    WriteOk(*rotator, "first\n");
    c.break_it(path);

    const WriteResult failed = rotator->Write("lost\n");
    EXPECT_EQ(failed.written, 0u);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the prefix.
    EXPECT_EQ(failed.status.message().rfind(c.want_error, 0), 0u) << failed.status.message();

    // The rotator's old descriptor number is free again; take it.
    const std::string other = dir.File("other");
    const int fd = ::open(other.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    c.mend_it(path);
    WriteOk(*rotator, "back\n");
    // A rotator still using its old number would hit this unrelated file: a stray close would make
    // fcntl fail, and a stray write would leave text in it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "descriptor was closed";
    EXPECT_EQ(ReadFile(other), "");
    ::close(fd);
    EXPECT_NE(ReadFile(path).find("back\n"), std::string::npos);
  }
}

TEST(FileRotatorTest, CreationFailureAfterTheRenamesHoldsNothingAndRecovers) {
  TempDir dir;
  const std::string path = dir.File("m.log");
  auto rotator = NewFileRotator(path, 0, kLongAge);
  // The rotator's descriptor will be the lowest free one; with the limit set
  // to that number, reopening after the rotation's close must fail.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  WriteOk(*rotator, "first\n");

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit is one above the highest number a new descriptor may get. If the probe returned
  // 3, only 0 to 2 are allowed and those are taken, while the rotator's open descriptor 3 keeps
  // working until it is closed.
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const WriteResult failed = rotator->Write("lost\n");
  // The limit goes back up before anything else is checked, since ReadFile needs a descriptor of
  // its own.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(failed.written, 0u);
  EXPECT_EQ(failed.status.message(), "open " + path + ": Too many open files");
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(ReadFile(path + ".1"), "first\n");

  // The renames were already done, so this write must only create the file. A second rotation
  // would push "first\n" on to .2.
  WriteOk(*rotator, "third\n");
  EXPECT_EQ(ReadFile(path), "third\n");
  EXPECT_EQ(ReadFile(path + ".1"), "first\n");
}

// A rename that keeps failing (a log file bind-mounted into a container
// cannot be renamed) costs the lines written meanwhile, but the retries do
// not shift the backups again: once mended, the backups are those of one
// rotation.
TEST(FileRotatorTest, ARenameThatKeepsFailingLeavesTheBackupsAlone) {
  for (const char* failing : {"", ".2"}) {
    SCOPED_TRACE(std::string("failing rename of m.log") + failing);
    TempDir dir;
    const std::string path = dir.File("m.log");
    WriteFile(path, "current");
    for (int n = 1; n <= 4; ++n) WriteFile(path + "." + std::to_string(n), "backup" + std::to_string(n));
    auto rotator = NewFileRotator(path, 0, kLongAge);
    bool broken = true;
    const std::string failing_path = path + failing;
    // The hook captures by reference, so clearing broken later mends the rename without a new
    // hook. It sets errno and returns -1 as rename() does on failure.
    rotator->SetRenameForTesting([&](const char* from, const char* to) {
      if (broken && from == failing_path) {
        errno = EBUSY;
        return -1;
      }
      return ::rename(from, to);
    });
    // Six failures outnumber the four backups, so shifting them once per retry would have pushed
    // all of them out by the end.
    for (int i = 0; i < 6; ++i) {
      const WriteResult failed = rotator->Write("lost\n");
      EXPECT_EQ(failed.written, 0u);
      EXPECT_EQ(failed.status.message().rfind("rename " + failing_path + " ", 0), 0u) << failed.status.message();
    }
    broken = false;
    WriteOk(*rotator, "back\n");
    ExpectGenerations(path, {"back\n", "current", "backup1", "backup2", "backup3"});
    WriteOk(*rotator, "next\n");
    ExpectGenerations(path, {"next\n", "back\n", "current", "backup1", "backup2"});
  }
}

// A NUL byte (YAML can write one as "\0") would cut the path short inside
// the C calls; such a path names no file at all.
TEST(FileRotatorTest, APathWithANulByteNamesNoFile) {
  TempDir dir;
  // The NUL is added as a one-character string because a literal holding it would end there when
  // converted.
  const std::string path = dir.File("m.log") + std::string(1, '\0') + "x";
  auto rotator = NewFileRotator(path, 1000, kLongAge);
  const WriteResult failed = rotator->Write("lost\n");
  EXPECT_EQ(failed.written, 0u);
  // The message shows the NUL as the four characters \x00 and keeps the "x" after it, while a C
  // call would have seen just "m.log" and created that file.
  EXPECT_EQ(failed.status.message(), "open " + dir.File("m.log") + "\\x00x: Invalid argument");
  EXPECT_FALSE(Exists(dir.File("m.log")));
}

}  // namespace
}  // namespace mailgauge::log
