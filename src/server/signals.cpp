/*
 * Turns the first signal into one call of the exit action and keeps consuming later ones from the
 * same set.
 */
#include "server/signals.h"

#include <csignal>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "util/frozen_texts.h"

namespace mailgauge::server {

namespace asio = boost::asio;

std::string SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return strsignal(signal_number);
  }
}

asio::awaitable<void> HandleSignals(asio::signal_set& signals, std::function<void()> exit_action) {
  // as_tuple returns a cancelled wait as an error code instead of throwing, so the coroutine ends
  // here without running the exit action.
  auto [ec, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  log::Info(texts::kSignalReceived, SignalName(signal_number));
  exit_action();
  for (;;) {
    auto [again, ignored] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (again) co_return;
  }
}

}  // namespace mailgauge::server
