/*
 * Runs the built binary as a child process that sees its fixed configuration and log directories
 * through bind mounts from a temporary directory, so a test's files stand in for the host's. Serve
 * writes a configuration with a free port, starts the child and polls until that port accepts; Run
 * starts it and waits for its end. Wait collects the exit and remembers it, and the signalling and
 * cleanup code consults that record. Output is read back from files in the same directory.
 */
#include "integration/mailgauge_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace mailgauge::testing {

namespace {

using namespace std::chrono_literals;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int RunQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

std::string ProcessTestsSkipReason() {
  // The checks run once per test program; later calls get the stored answer.
  static const std::string reason = [] () -> std::string {
    if (geteuid() != 0) return "process tests need root (they bind-mount over /etc/vesk-exporter)";
    if (RunQuiet("unshare --mount --propagation private true") != 0) {
      return "process tests need unshare(1) and mount namespaces";
    }
    // The two mount points must exist; creating them is harmless.
    if (RunQuiet("mkdir -p /etc/vesk-exporter /var/log/vesk-exporter") != 0) {
      return "cannot create /etc/vesk-exporter and /var/log/vesk-exporter";
    }
    if (access(MailgaugeProcess::BinaryPath().c_str(), X_OK) != 0) return "the mailgauge binary is not built";
    return "";
  }();
  return reason;
}

// Port 0 lets the kernel choose. The acceptor closes on return and nothing holds the port after
// that, so bind it soon.
std::uint16_t FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Children inherit the limit, so raise it before Start if mailgauge needs it too.
rlim_t RaiseOpenFilesLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

std::string MailgaugeProcess::BinaryPath() { return std::string(MAILGAUGE_BINARY_DIR) + "/bin/mailgauge"; }

// Start bind-mounts these two directories, and WriteFile creates none, so they must exist first.
MailgaugeProcess::MailgaugeProcess() {
  mkdir((dir_.path() + "/etc").c_str(), 0755);
  mkdir((dir_.path() + "/log").c_str(), 0755);
}

MailgaugeProcess::~MailgaugeProcess() {
  // Once status_ is set the child is reaped and its number may belong to another process.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void MailgaugeProcess::WriteDefaultConfig(const std::string& yaml) { WriteFile("etc/mailgauge.yaml", yaml); }

std::string MailgaugeProcess::WriteFile(const std::string& name, const std::string& text) {
  std::string path = dir_.File(name);
  // The temporary stream closes at the end of the statement, so the text is written out before
  // Start can run.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void MailgaugeProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::string script = "mount --bind \"$1\"/etc /etc/vesk-exporter && mount --bind \"$1\"/log /var/log/vesk-exporter"
                       " && shift && exec \"$@\"";
  // For `sh -c` the word after the script is $0, so the directory is $1; shift drops it and "$@"
  // is the binary with its arguments. unshare and sh both exec, so pid_ ends up as mailgauge
  // itself and signals reach it.
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                   dir_.path(), BinaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());

  // An entry of `env` replaces the inherited one of its name: the C library
  // would find the first of two.
  auto given = [&](std::string_view entry) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return false;
    // The `=` is kept, so that HOME= does not also match HOMEDIR=.
    const std::string_view name = entry.substr(0, equals + 1);
    for (const std::string& e : env) {
      if (e.starts_with(name)) return true;
    }
    return false;
  };
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "COLUMNS=", 8) != 0 && !given(*e)) environment.emplace_back(*e);
  }
  environment.insert(environment.end(), env.begin(), env.end());

  std::string out = dir_.File("stdout"), err = dir_.File("stderr");
  pid_ = fork();
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& v : environment) cenv.push_back(v.data());
    cenv.push_back(nullptr);
    execvpe("unshare", cargv.data(), cenv.data());
    // _exit leaves the test program's copied buffers and exit handlers alone; Wait then reports
    // 127.
    _exit(127);
  }
  // Forgets the previous run, which must have ended by now because pid_ is overwritten.
  status_.reset();
}

int MailgaugeProcess::Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          std::chrono::seconds timeout) {
  Start(args, env);
  auto status = Wait(timeout);
  // -1 means that time ran out; the child may run on until the destructor kills it.
  return status ? *status : -1;
}

std::optional<int> MailgaugeProcess::Wait(std::chrono::seconds timeout) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // waitpid hands out a status once, so it is stored. Death by SIGKILL (9) gives 137, as a
      // shell reports it.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool MailgaugeProcess::WaitListening(std::uint16_t port, std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  boost::asio::io_context io;
  while (std::chrono::steady_clock::now() < until) {
    // A child that has already exited, say over a bad configuration, ends the wait at once.
    if (Wait(0s)) return false;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void MailgaugeProcess::Signal(int signal_number) {
  if (pid_ > 0 && !status_) kill(pid_, signal_number);
}

void MailgaugeProcess::WriteServingConfig(const std::string& rest) {
  port_ = FreePort();
  WriteDefaultConfig("address: 127.0.0.1\nport: " + std::to_string(port_) + "\n" + rest);
}

bool MailgaugeProcess::Serve(const std::string& rest, const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  WriteServingConfig(rest);
  Start(args, env);
  return WaitListening(port_);
}

// No value means it outlived the timeout; a child that SIGTERM kills outright gives 143 rather
// than 0.
std::optional<int> MailgaugeProcess::Terminate(std::chrono::seconds timeout) {
  Signal(SIGTERM);
  return Wait(timeout);
}

ProcessFigures MailgaugeProcess::Measure() const {
  ProcessFigures out;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    // `VmRSS:  1234 kB` gives the key `VmRSS:` and the value 1234.
    fields >> key >> value;
    if (key == "VmRSS:") out.rss_kb = value;
    if (key == "VmHWM:") out.peak_kb = value;
  }
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++out.descriptors;
    }
    closedir(dir);
  }
  return out;
}

std::string MailgaugeProcess::Stdout() const { return ReadWhole(dir_.File("stdout")); }
std::string MailgaugeProcess::Stderr() const { return ReadWhole(dir_.File("stderr")); }
std::vector<std::string> MailgaugeProcess::StderrLines() const { return SplitLines(Stderr()); }
// Reads the current log, not its rotated backups.
std::string MailgaugeProcess::LogFile() const { return ReadWhole(dir_.File("log/mailgauge.log")); }
std::vector<std::string> MailgaugeProcess::LogLines() const { return SplitLines(LogFile()); }

}  // namespace mailgauge::testing
