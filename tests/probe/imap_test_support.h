// What the IMAP session tests share: a transcript observer, the loopback
// address, and running a session's operations on a test's io_context.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "probe/imap_events.h"
#include "probe/imap_session.h"
#include "probe/target.h"
#include "run_awaitable.h"

namespace mailgauge::probe {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Everything a session reported, as text.
class TranscriptObserver : public ImapObserver {
 public:
  void OnStepStarted(const ImapStepStarted& e) override { steps.push_back(std::string(ImapStepName(e.step))); }
  void OnLineSent(const ImapLineSent& e) override { sent.emplace_back(e.line); }
  void OnResponseReceived(const ImapResponseReceived& e) override { received.emplace_back(e.raw); }
  void OnTlsEstablished(const ImapTlsEstablished& e) override { tls.push_back(e.ssl != nullptr); }

  std::vector<std::string> steps;
  std::vector<std::string> sent;
  std::vector<std::string> received;
  std::vector<bool> tls;
};

inline ResolvedAddress Loopback() { return *ParseIpLiteral("127.0.0.1"); }

// A session on `io` with the test's observer and limits, and the awaitables
// of its operations run to completion one at a time.
class SessionRunner {
 public:
  explicit SessionRunner(ImapSession::Options options = {}, Clock::time_point deadline = Clock::time_point::max())
      : session(io.get_executor(), deadline, options, ImapObservers(observers)) {}

  // Runs until `work` is done, not until the context runs out of work: the
  // session's step timer stays armed between operations.
  template <class T>
  T Run(boost::asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(io, testing::detail::StoreResult(std::move(work), &result), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    io.restart();
    while (!done) io.run_one();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  ImapStatus Connect(std::uint16_t port, const ImapConnectOptions& options = {}) {
    const ResolvedAddress address = Loopback();
    return Run(session.Connect(std::span(&address, 1), port, options));
  }

  boost::asio::io_context io;
  TranscriptObserver transcript;
  ImapObserver* observers[1] = {&transcript};
  ImapSession session;
};

}  // namespace mailgauge::probe
