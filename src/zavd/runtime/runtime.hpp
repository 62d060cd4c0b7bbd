#pragma once
// The asynchronous runtime: an io_context run by a few worker threads for the
// sockets, timers and coroutines, and a separate pool for work that blocks
// (the database, directory walks, process runs, file copies). Coroutines hop
// to the pool with `BlockingPool::run` and come back to their own executor,
// so nothing blocking ever runs on an I/O thread.
//
// Only Boost.Asio's small `awaitable` header is included here; the machinery
// that spawns and resumes lives in runtime.cpp.

#include "zav_core/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace zavd::runtime {

namespace net = boost::asio;

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<zav_core::Result<T>> : std::true_type {};

// A pool of threads for blocking work. Destroying it waits for running jobs.
class BlockingPool {
 public:
  // The daemon's size.
  static constexpr size_t k_threads = 16;

  explicit BlockingPool(size_t threads = k_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on the pool and completes with its result on the awaiting
  // coroutine's executor. A job that returns Result<T> gives that Result;
  // any other return type T gives Result<T>. A job that throws completes
  // with the error "task {n} panicked with message {what}", and the pool
  // stays usable.
  // Blocking, for a job already on the pool: calls job(0) … job(n - 1) on
  // this thread and on up to `width` - 1 other pool threads at once, and
  // returns when every call has returned. Helpers that find no index left
  // simply end, so a busy pool only makes this thread do more of the work.
  // An exception thrown by a call is rethrown here once all have returned.
  void spread(size_t n, const std::function<void(size_t)>& job, size_t width);

  // Runs `job` on the pool some time later, for work nobody waits for (such
  // as freeing what a pool thread made, on a thread of the pool). It must
  // not throw.
  void post(std::function<void()> job);

  // Blocks until every job queued so far has finished, with what each
  // queues on the pool after it (a job's result is handed on from the pool),
  // then lets the threads go: the pool runs nothing after. For the end of a
  // program, after its io_context has stopped, so no job is left to post a
  // result to a torn-down io_context. Never from a pool thread.
  void finish_queued();

  template <typename F>
  auto run(F job) -> net::awaitable<
      std::conditional_t<is_result<std::invoke_result_t<F&>>::value, std::invoke_result_t<F&>,
                         zav_core::Result<std::invoke_result_t<F&>>>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      std::exception_ptr failed;
      // Named: g++ 12 may destroy temporaries of a co_await expression twice.
      std::function<void()> wrapped = [&] { job(); };
      co_await run_job(std::move(wrapped), failed);
      co_return failed ? zav_core::Status(panic_error(failed)) : zav_core::ok();
    } else {
      std::optional<R> out;
      std::exception_ptr failed;
      std::function<void()> wrapped = [&] { out.emplace(job()); };
      co_await run_job(std::move(wrapped), failed);
      if (failed) {
        co_return panic_error(failed);
      }
      co_return std::move(*out);
    }
  }

 private:
  // Runs `job` on a pool thread; an exception it throws lands in `failed`.
  net::awaitable<void> run_job(std::function<void()> job, std::exception_ptr& failed);
  zav_core::Error panic_error(const std::exception_ptr& failed);

  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace zavd::runtime
