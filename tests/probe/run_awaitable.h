// Runs one coroutine to completion on a test's io_context.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace mailgauge::testing {

namespace detail {
template <class T>
boost::asio::awaitable<void> StoreResult(boost::asio::awaitable<T> work, std::optional<T>* out) {
  out->emplace(co_await std::move(work));
}
}  // namespace detail

template <class T>
T RunAwaitable(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(io, detail::StoreResult(std::move(work), &result),
                        [&](std::exception_ptr e) { error = e; });
  // After an earlier run() has used up its work the context stays stopped, and a further run()
  // would return at once, leaving result empty.
  io.restart();
  io.run();
  // When work throws, result is never filled, so the rethrow must come before the dereference.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace mailgauge::testing
