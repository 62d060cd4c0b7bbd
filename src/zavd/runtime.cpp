/*
 * Runs blocking jobs on a thread pool of their own, so that a coroutine can wait for one without
 * holding its own thread. An exception is caught on the pool thread, carried back as a pointer and
 * turned into an error value.
 */
#include "zavd/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <stdexcept>

namespace zavd {

struct BlockingPool::Impl {
  explicit Impl(size_t threads) : pool(threads) {}
  net::thread_pool pool;
  std::atomic<uint64_t> next_task{1};
};

BlockingPool::BlockingPool(size_t threads) : m_impl(std::make_unique<Impl>(threads)) {}

// Waits for the jobs already handed over instead of dropping them, so a long job delays
// destruction.
BlockingPool::~BlockingPool() { m_impl->pool.join(); }

// The pool coroutine refers to `job` and `failed` in place, so the caller must keep `failed` alive
// until the await ends; it stays as it was when the job succeeds.
net::awaitable<void> BlockingPool::run_job(std::function<void()> job, std::exception_ptr& failed) {
  // The job runs as a coroutine on the pool; awaiting it brings us back to
  // our own executor when it is done.
  co_await net::co_spawn(
      m_impl->pool.get_executor(),
      [&]() -> net::awaitable<void> {
        try {
          job();
        } catch (...) {
          failed = std::current_exception();
        }
        co_return;
      },
      net::use_awaitable);
}

// `failed` must not be null. Numbers are taken on failure only: if the first job to fail is the
// fifth one run and throws "disk", the text is "task 1 panicked with message disk".
zav_core::Error BlockingPool::panic_error(const std::exception_ptr& failed) {
  const uint64_t id = m_impl->next_task.fetch_add(1);
  try {
    std::rethrow_exception(failed);
  } catch (const std::exception& e) {
    return zav_core::Error(fmt::format("task {} panicked with message {}", id, e.what()));
  } catch (...) {
    return zav_core::Error(fmt::format("task {} panicked", id));
  }
}

}  // namespace zavd
