// probe_bench: the probe alone, without HTTP, on one io_context and one
// thread, against a loopback SMTP sink (bench/load/smtp_sink).
//
//   probe_bench --target 127.0.0.1:PORT [--probes 2000] [--concurrency 1]
//               [--tls ""|starttls|tls] [--insecure] [--sample-ms 0]
//
// Closed loop: `concurrency` coroutines run probes back to back until
// `probes` have finished. Under callgrind only the probes themselves are
// counted (collection is switched on after start-up and off at the end), so
//   valgrind --tool=callgrind --instr-atstart=no probe_bench ...
// gives instructions per probe as total / probes.
//
// With --sample-ms, the heap in use is sampled that long after all probes
// were started (use concurrency = probes and a sink with a greeting delay
// longer than that): the difference to the heap before them, divided by the
// number in flight, is the heap per probe in flight.
#include <malloc.h>
#include <sys/resource.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.h"
#include "probe/observers.h"
#include "probe/probe.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Flags {
  std::string target;
  long probes = 2000;
  long concurrency = 1;
  std::string tls;
  bool insecure = false;
  long sample_ms = 0;
};

int Usage(const char* error) {
  if (error != nullptr) std::fprintf(stderr, "probe_bench: %s\n", error);
  std::fprintf(stderr,
               "usage: probe_bench --target HOST:PORT [--probes 2000] [--concurrency 1]\n"
               "                   [--tls MODE] [--insecure] [--sample-ms 0]\n");
  return 2;
}

struct Run {
  mailgauge::probe::Prober& prober;
  mailgauge::config::SMTPProbe settings;
  std::string target;
  // One set of built-in observers for each worker, made before the probes
  // start: what a set costs to build belongs to the endpoint that makes one
  // per request, not to the probe.
  std::vector<std::unique_ptr<mailgauge::probe::BuiltInObservers>> built_in;
  long remaining = 0;
  long succeeded = 0;
  long failed = 0;
  long in_flight = 0;
};

asio::awaitable<void> Worker(Run& run, mailgauge::probe::BuiltInObservers& built_in) {
  while (run.remaining > 0) {
    --run.remaining;
    ++run.in_flight;
    const bool ok = co_await run.prober.SmtpProbeInternal(Clock::now() + std::chrono::seconds(10), run.target,
                                                          run.settings, built_in);
    --run.in_flight;
    ++(ok ? run.succeeded : run.failed);
  }
}

std::size_t HeapInUse() { return mallinfo2().uordblks; }

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const bool has_value = i + 1 < argc;
    if (name == "--target" && has_value) {
      flags.target = argv[++i];
    } else if (name == "--probes" && has_value) {
      flags.probes = std::atol(argv[++i]);
    } else if (name == "--concurrency" && has_value) {
      flags.concurrency = std::atol(argv[++i]);
    } else if (name == "--tls" && has_value) {
      flags.tls = argv[++i];
    } else if (name == "--insecure") {
      flags.insecure = true;
    } else if (name == "--sample-ms" && has_value) {
      flags.sample_ms = std::atol(argv[++i]);
    } else {
      return Usage(("unknown flag " + name).c_str());
    }
  }
  if (flags.target.empty()) return Usage("--target is required");
  if (flags.probes < 1 || flags.concurrency < 1 || flags.sample_ms < 0) return Usage("a flag is out of range");

  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  asio::io_context io(1);
  mailgauge::probe::Prober prober;
  Run run{prober, {}, flags.target, {}};
  run.settings.ehlo = "bench.local";
  run.settings.mail_from = "a@example.com";
  run.settings.mail_to = "b@example.com";
  run.settings.tls = mailgauge::config::TlsModeOf(flags.tls);
  run.settings.tls_config.insecure_skip_verify = flags.insecure;
  run.remaining = flags.probes;

  // Warm up outside the measurement: first-use allocations of the
  // libraries (OpenSSL, the resolver) are not per-probe costs.
  {
    Run warm{prober, run.settings, flags.target, {}};
    warm.remaining = 1;
    mailgauge::probe::BuiltInObservers built_in;
    asio::co_spawn(io, Worker(warm, built_in), asio::detached);
    io.run();
    io.restart();
    if (warm.succeeded != 1) {
      std::fprintf(stderr, "probe_bench: the warm-up probe failed\n");
      return 1;
    }
  }

  const long workers = std::min(flags.concurrency, flags.probes);
  for (long i = 0; i < workers; ++i) run.built_in.push_back(std::make_unique<mailgauge::probe::BuiltInObservers>());

  const std::size_t heap_before = HeapInUse();
  std::size_t heap_sampled = 0;
  long sampled_in_flight = 0;
  asio::steady_timer sampler(io);
  if (flags.sample_ms > 0) {
    sampler.expires_after(std::chrono::milliseconds(flags.sample_ms));
    sampler.async_wait([&](boost::system::error_code) {
      heap_sampled = HeapInUse();
      sampled_in_flight = run.in_flight;
    });
  }

  const double cpu_start = CpuSeconds();
  const Clock::time_point start = Clock::now();
  CALLGRIND_ZERO_STATS;
  CALLGRIND_START_INSTRUMENTATION;
  for (long i = 0; i < workers; ++i) asio::co_spawn(io, Worker(run, *run.built_in[static_cast<std::size_t>(i)]), asio::detached);
  io.run();
  CALLGRIND_STOP_INSTRUMENTATION;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;

  std::printf("probes=%ld succeeded=%ld failed=%ld concurrency=%ld tls=%s\n", flags.probes, run.succeeded,
              run.failed, flags.concurrency, flags.tls.empty() ? "none" : flags.tls.c_str());
  std::printf("wall_s=%.3f cpu_ms_per_probe=%.4f heap_bytes_after_warm_up=%zu\n", wall,
              cpu * 1000 / static_cast<double>(flags.probes), heap_before);
  if (flags.sample_ms > 0) {
    const double per_probe =
        sampled_in_flight > 0
            ? (static_cast<double>(heap_sampled) - static_cast<double>(heap_before)) /
                  static_cast<double>(sampled_in_flight)
            : 0;
    std::printf("in_flight_at_sample=%ld heap_bytes_per_probe_in_flight=%.0f\n", sampled_in_flight, per_probe);
  }
  return run.failed == 0 ? 0 : 1;
}
