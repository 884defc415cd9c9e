// Starts real mail servers on loopback for scripts/bench, prints where they
// are as key=value lines, and keeps them until its standard input closes or
// it gets SIGTERM or SIGINT; then it stops them and exits.
//
//   mail_servers stack --users N
//       Exim delivering over LMTP into Dovecot, with N mailboxes (users
//       probe1..probeN): smtp_port, imap_port, password, domain, exim_log.
//   mail_servers domain --delay-ms MS
//       A DNSSEC-signed zone bench.test (nsd behind a validating unbound)
//       with two MX hosts, each an aiosmtpd server with STARTTLS on one port
//       (mx1 at 127.0.0.2, mx2 at 127.0.0.3, whose greeting waits MS ms) and
//       a DANE-EE TLSA record for each: resolver, smtp_port, ca_file, domain.
//
// The last line is "ready" once everything answers. The servers die with
// this process, however it ends.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures/certs.h"
#include "fixtures/dns_servers.h"
#include "fixtures/mail_stack_process.h"
#include "fixtures/mx_hosts.h"
#include "fixtures/temp_dir.h"

namespace {

using namespace mailgauge;
using namespace mailgauge::testing;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Fail(const std::string& why) {
  std::fprintf(stderr, "mail_servers: %s\n", why.c_str());
  return 1;
}

// Until standard input closes or a signal asks to stop.
void Hold() {
  std::fflush(stdout);
  while (!g_stop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 500) > 0) {
      char byte;
      if (read(STDIN_FILENO, &byte, 1) <= 0) return;
    }
  }
}

int RunStack(std::size_t users) {
  MailStackProcess::Options options;
  options.extra_users = users;
  MailStackProcess stack(options);
  if (Status s = stack.Start(std::chrono::seconds(60)); !s.ok()) return Fail(s.message());
  const std::string address = stack.Address();
  std::printf("smtp_port=%u\nimap_port=%u\npassword=%s\ndomain=%s\nexim_log=%s\nready\n", stack.smtp_port(),
              stack.imap_port(), stack.password().c_str(), address.substr(address.find('@') + 1).c_str(),
              stack.EximMainLogPath().c_str());
  Hold();
  stack.Stop();
  return 0;
}

int RunDomain(int delay_ms) {
  TempDir dir;
  CertificateRequest request;
  request.ip_addresses = {};
  request.dns_names = {"mx1.bench.test", "mx2.bench.test"};
  request.common_name = "mx.bench.test";
  auto certs = MakeCaSigned(dir.path(), "mx", request);
  if (!certs.ok()) return Fail(certs.status().message());
  MxHosts::Options options;
  options.mx1_certs = options.mx2_certs = *certs;
  options.mx2_greeting_delay_seconds = delay_ms / 1000.0;
  MxHosts mx(options, dir);
  if (Status s = mx.Start(); !s.ok()) return Fail(s.message());

  const std::string tlsa = mx.TlsaPrefix();
  const std::string key = SpkiSha256Hex(certs->cert_file);
  DnsServers dns;
  dns.SetZone({"bench.test", std::string(kTwoMxHostsZone) + tlsa + "mx1 TLSA 3 1 1 " + key + "\n" + tlsa +
                                 "mx2 TLSA 3 1 1 " + key + "\n"});
  if (Status s = dns.Start(std::chrono::seconds(60)); !s.ok()) return Fail(s.message());
  std::printf("resolver=%s\nsmtp_port=%u\nca_file=%s\ndomain=bench.test\nready\n", dns.ResolverAddress().c_str(),
              mx.port(), certs->ca_file.c_str());
  Hold();
  dns.Stop();
  mx.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  const std::string usage = "usage: mail_servers stack --users N | domain --delay-ms MS";
  if (argc != 4) return Fail(usage);
  const std::string what = argv[1], flag = argv[2];
  char* end = nullptr;
  const long value = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || value < 0) return Fail(usage);
  if (what == "stack" && flag == "--users" && value >= 1 && value <= 500) {
    return RunStack(static_cast<std::size_t>(value));
  }
  if (what == "domain" && flag == "--delay-ms" && value <= 10000) return RunDomain(static_cast<int>(value));
  return Fail(usage);
}
