#pragma once
// Running the daemon's coroutines from a test: `run_sync` drives one to its
// end on a private io_context and returns its value; `spawn_future` starts
// one on a given executor and answers a future of its value. Only for
// binaries that link Boost.Asio (the daemon's tests).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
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

namespace detail {

template <typename T>
boost::asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise,
                                    boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    promise->set_value();
  } else {
    promise->set_value(co_await std::move(task));
  }
}

}  // namespace detail

// As `co_spawn(ex, task, use_future)`, which needs a default-constructible
// value and so cannot carry our Result. An exception the coroutine throws is
// rethrown by the future's `get`.
// `where` is an executor or an io_context.
template <typename Where, typename T>
std::future<T> spawn_future(Where& where, boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  boost::asio::co_spawn(where, detail::fulfil(promise, std::move(task)),
                        [promise](std::exception_ptr failed) {
                          if (failed) {
                            promise->set_exception(failed);
                          }
                        });
  return future;
}

}  // namespace zav_test
