// The real mailgauge binary run as a child process for tests.
//
// The program reads its settings from the fixed path
// /etc/vesk-exporter/mailgauge.yaml and logs to /var/log/vesk-exporter/, so
// each process runs in a private mount namespace of its own in which a
// temporary directory's "etc" and "log" folders are bound over those two
// paths: tests never touch the machine's real files and never see each
// other's. That needs root and unshare(1); ProcessTestsSkipReason() says why
// not when they are missing.
//
// For tests only; one thread at a time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"

namespace mailgauge::testing {

// Empty when process tests can run here, else the reason to skip them.
std::string ProcessTestsSkipReason();

// Ends the current test as skipped when ProcessTestsSkipReason() has a reason.
#define SKIP_UNLESS_PROCESS_TESTS_CAN_RUN()                                     \
  do {                                                                          \
    if (auto why = ProcessTestsSkipReason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// A free TCP port on 127.0.0.1 (bound once, then released).
std::uint16_t FreePort();

// Raises this process's soft open-files limit to its hard limit (tests that
// open thousands of connections) and returns the new soft limit.
rlim_t RaiseOpenFilesLimit();

// Resident memory and open descriptors of a process, read from /proc.
struct ProcessFigures {
  long rss_kb = 0;   // VmRSS
  long peak_kb = 0;  // VmHWM
  int descriptors = 0;
};

class MailgaugeProcess {
 public:
  MailgaugeProcess();  // a fresh root with empty etc/ and log/ folders
  ~MailgaugeProcess();  // kills the process if it still runs
  MailgaugeProcess(const MailgaugeProcess&) = delete;
  MailgaugeProcess& operator=(const MailgaugeProcess&) = delete;

  // Writes the file the program finds at /etc/vesk-exporter/mailgauge.yaml.
  void WriteDefaultConfig(const std::string& yaml);
  // Writes a file into the temporary directory and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text);

  // Starts the binary with `args` (after the program path) and extra
  // environment entries ("NAME=value", each replacing an inherited one of
  // its name); COLUMNS is unset unless given.
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Starts and waits for the exit status (a killed process gives 128+signal).
  int Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
          std::chrono::seconds timeout = std::chrono::seconds(30));

  // Waits until something accepts on 127.0.0.1:`port`, or the process ends.
  bool WaitListening(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(20));
  void Signal(int signal_number);
  // The exit status, or nothing when the process still runs after `timeout`.
  std::optional<int> Wait(std::chrono::seconds timeout = std::chrono::seconds(30));

  // The opening of a serving test. WriteServingConfig picks a free port and
  // writes the default configuration "address: 127.0.0.1", "port: <port>",
  // then `rest`; Serve also starts the binary with `args` and `env` and waits
  // until it listens there, false when it did not come up (Stderr() says
  // why).
  void WriteServingConfig(const std::string& rest);
  bool Serve(const std::string& rest, const std::vector<std::string>& args = {},
             const std::vector<std::string>& env = {});
  // The port WriteServingConfig picked; 0 before.
  std::uint16_t port() const { return port_; }
  // The end of a serving test: SIGTERM, then the exit status as Wait gives it.
  std::optional<int> Terminate(std::chrono::seconds timeout = std::chrono::seconds(30));

  // The process's memory and descriptors now.
  ProcessFigures Measure() const;

  std::string Stdout() const;
  std::string Stderr() const;
  std::vector<std::string> StderrLines() const;
  // The log file /var/log/vesk-exporter/mailgauge.log as the process wrote it.
  std::string LogFile() const;
  std::vector<std::string> LogLines() const;
  const std::string& root() const { return dir_.path(); }
  // The child's process id; after its start-up it is mailgauge itself.
  pid_t pid() const { return pid_; }

  static std::string BinaryPath();

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace mailgauge::testing
