// A test fixture that runs probes on its own io_context and reads back what
// they wrote: the failure lines (captured from the line logger) and the
// gauges, as the probe endpoint would serve them. Each probe gets a fresh
// set of built-in observers, as each request does. It also starts real servers (aiosmtpd) that live until the test
// ends, with a self-signed certificate made once per test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "config/config.h"
#include "fake_dns_server.h"
#include "fixtures/certs.h"
#include "fixtures/smtp_server_process.h"
#include "fixtures/temp_dir.h"
#include "metrics/core.h"
#include "probe/line_logger.h"
#include "probe/observers.h"
#include "probe/probe.h"
#include "run_awaitable.h"

namespace mailgauge::probe {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ProbeOutcome {
  bool accepted = false;
  Clock::duration elapsed{};
};

class ProbeTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file_ = dir_.File("stderr.log");
    log_fd_ = ::open(log_file_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log_fd_, 0);
    SetLineOutputForTesting(log_fd_);
    std::ofstream(dir_.File("hosts")) << "127.0.0.1 localhost\n";
    prober_.SetHostsFileForTesting(dir_.File("hosts"));
    // Nothing the tests look up may leave the machine.
    ASSERT_TRUE(prober_.SetNameServersForTesting(dns_.Address()).ok());
  }

  void TearDown() override {
    SetLineOutputForTesting(STDERR_FILENO);
    ::close(log_fd_);
  }

  static config::SMTPProbe Settings(const std::string& tls = "") {
    config::SMTPProbe s;
    s.tls_word = tls;
    s.tls = config::TlsModeOf(tls);
    s.ehlo = "probe.test";
    s.mail_from = "probe@example.com";
    s.mail_to = "sink@example.net";
    return s;
  }

  ProbeOutcome Probe(const std::string& target, const config::SMTPProbe& settings,
                     Clock::duration timeout = 10s, const std::string& server_name = "") {
    const Clock::time_point start = Clock::now();
    ProbeOutcome out;
    out.accepted = testing::RunAwaitable(
        io_, prober_.SmtpProbeInternal(start + timeout, target, settings, FreshBuiltIn(), server_name));
    out.elapsed = Clock::now() - start;
    return out;
  }

  // The failure line of one probe, or "" when it succeeded. A probe that
  // fails writes exactly one line and one that succeeds none; anything else
  // comes back as a text no test expects.
  std::string Outcome(const std::string& target, const config::SMTPProbe& settings,
                      const std::string& server_name = "") {
    const std::size_t before = Messages().size();
    const bool accepted = Probe(target, settings, 10s, server_name).accepted;
    const std::vector<std::string> messages = Messages();
    if (accepted) return messages.size() == before ? "" : "accepted, yet: " + messages.back();
    return messages.size() == before + 1 ? messages.back() : "failed without one line";
  }

  // Starts a real server with `options`, recording into a folder of its own;
  // it runs until the test ends.
  testing::SmtpServerProcess& StartServer(testing::SmtpServerProcess::Options options) {
    servers_.push_back(std::make_unique<testing::SmtpServerProcess>(std::move(options)));
    const Status started = servers_.back()->Start();
    EXPECT_TRUE(started.ok()) << started.message();
    return *servers_.back();
  }

  // A self-signed certificate for localhost, 127.0.0.1 and ::1; the same one
  // for the whole test.
  const testing::CertificateFiles& SelfSigned() {
    if (self_signed_.cert_file.empty()) {
      auto certs = testing::MakeSelfSigned(dir_.path(), "self");
      EXPECT_TRUE(certs.ok()) << certs.status().message();
      if (certs.ok()) self_signed_ = *certs;
    }
    return self_signed_;
  }

  // The messages written so far, each checked for its "YYYY/MM/DD HH:MM:SS "
  // prefix. A message may span lines (a multi-line SMTP reply).
  std::vector<std::string> Messages() const {
    std::ifstream in(log_file_);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> out;
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::string line;
    std::istringstream lines(all.str());
    while (std::getline(lines, line)) {
      std::smatch m;
      if (std::regex_search(line, m, kStamp)) {
        out.push_back(line.substr(m.length(0)));
      } else {
        EXPECT_FALSE(out.empty()) << "a line without the date prefix: " << line;
        if (!out.empty()) out.back() += "\n" + line;
      }
    }
    return out;
  }

  // A new set of built-in observers for the next probe; Value and Members
  // read it.
  BuiltInObservers& FreshBuiltIn() {
    built_in_ = std::make_unique<BuiltInObservers>();
    return *built_in_;
  }

  // The samples of the family `name` that the last probe's observers
  // registered, as label value (empty without a label) -> value; none for a
  // family without samples, which the endpoint leaves out.
  std::map<std::string, double> Members(std::string_view name) const {
    std::map<std::string, double> out;
    metrics::Registry registry;
    EXPECT_TRUE(built_in_->RegisterInto(registry).ok());
    const auto families = registry.Gather();
    EXPECT_TRUE(families.ok());
    if (!families.ok()) return out;
    for (const metrics::MetricFamily& family : *families) {
      if (family.name() != name) continue;
      for (const metrics::Sample& sample : family.samples) {
        out[sample.labels.empty() ? "" : sample.labels.front().value] = sample.value;
      }
    }
    return out;
  }

  // The value of the gauge `name` (without labels) after the last probe.
  double Value(std::string_view name) const {
    const auto members = Members(name);
    EXPECT_EQ(members.size(), 1u) << name;
    return members.empty() ? std::numeric_limits<double>::quiet_NaN() : members.begin()->second;
  }

  testing::TempDir dir_;
  testing::FakeDnsServer dns_{{}};
  boost::asio::io_context io_;
  Prober prober_;
  std::unique_ptr<BuiltInObservers> built_in_ = std::make_unique<BuiltInObservers>();
  std::string log_file_;
  int log_fd_ = -1;
  std::vector<std::unique_ptr<testing::SmtpServerProcess>> servers_;
  testing::CertificateFiles self_signed_;
};

}  // namespace mailgauge::probe
