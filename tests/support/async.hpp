#pragma once
// Running the daemon's coroutines from a test: `run_sync` drives one to its
// end on a private io_context and returns its value. Only for binaries that
// link Boost.Asio (the daemon's tests).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <utility>

namespace zav_test {

// The value travels through an optional, as our Result has no empty state
// for co_spawn's completion to default-construct. An exception the coroutine
// throws is rethrown here.
template <typename T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto done = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::use_future);
  io.run();
  done.get();
  return std::move(*out);
}

}  // namespace zav_test
