// Watching for the two signals that end the process in order.
//
// Thread safety: HandleSignals runs as one coroutine on the executor of the
// signal set; the exit action may run on any I/O thread and must not block.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace mailgauge::server {

// Waits for the first signal of `signals` (SIGINT and SIGTERM), logs
// "service received signal: <name>" and runs `exit_action` once. Later
// signals are taken and ignored for as long as the set lives, so a second
// Ctrl-C cannot cut the orderly end short. Completes when the set is
// cancelled or destroyed.
boost::asio::awaitable<void> HandleSignals(boost::asio::signal_set& signals, std::function<void()> exit_action);

// "interrupt" for SIGINT, "terminated" for SIGTERM, the system's description
// otherwise.
std::string SignalName(int signal_number);

}  // namespace mailgauge::server
