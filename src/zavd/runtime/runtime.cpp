#include "zavd/runtime/runtime.hpp"

#include "platform/memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace zavd::runtime {

struct BlockingPool::Impl {
  // A thread takes a few hundred microseconds to start here, so the pool's
  // first thread starts the others and then works itself: the caller goes
  // on at once, and jobs queue until a thread is there to take them. Where
  // no more threads can be started the pool works with those it has.
  explicit Impl(size_t threads) : pool(0) {
    // Room for them all now: adding one later cannot then fail for memory.
    others.reserve(threads);
    first = std::thread([this, threads] {
      for (size_t i = 1; i < threads; ++i) {
        try {
          others.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          break;
        }
      }
      work();
    });
  }

  // A thread's life: its heap readied for a batch before it allocates
  // anything, then the pool's jobs until it is let go.
  void work() {
    platform::prepare_thread_heap();
    pool.attach();
  }

  // Lets the threads go once what is queued has run; at most once.
  void join() {
    std::call_once(joined, [this] {
      // Ends the pool's hold on itself: its threads return once no work is
      // left. The pool's own thread list is empty, so nothing is joined here.
      pool.wait();
      first.join();
      for (std::thread& t : others) {
        t.join();
      }
    });
  }

  net::thread_pool pool;
  std::thread first;
  // Written by `first` before it works; read only after it is joined.
  std::vector<std::thread> others;
  std::once_flag joined;
  std::atomic<uint64_t> next_task{1};
};

BlockingPool::BlockingPool(size_t threads) : m_impl(std::make_unique<Impl>(threads)) {}

BlockingPool::~BlockingPool() { m_impl->join(); }

void BlockingPool::finish_queued() {
  // A marker job would not do: a finished job hands its result on in a
  // second step it queues behind whatever came meanwhile.
  m_impl->join();
}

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

namespace {

// The calls of one `spread`, shared with helpers that may start after it has
// returned (they then find no index left and never touch `job`).
struct Spread {
  const std::function<void(size_t)>* job = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::exception_ptr failed;

  void work() {
    while (true) {
      const size_t i = next.fetch_add(1);
      if (i >= n) {
        return;
      }
      try {
        (*job)(i);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failed) {
          failed = std::current_exception();
        }
      }
      // The lock only for the last one, so that the waiter cannot miss it.
      if (done.fetch_add(1) + 1 == n) {
        std::lock_guard lock(mutex);
        all_done.notify_all();
      }
    }
  }
};

}  // namespace

void BlockingPool::spread(size_t n, const std::function<void(size_t)>& job, size_t width) {
  auto shared = std::make_shared<Spread>();
  shared->job = &job;
  shared->n = n;
  const size_t helpers = std::min(n, std::max<size_t>(width, 1)) - (n > 0 ? 1 : 0);
  for (size_t i = 0; i < helpers; ++i) {
    net::post(m_impl->pool, [shared] { shared->work(); });
  }
  shared->work();
  std::unique_lock lock(shared->mutex);
  shared->all_done.wait(lock, [&] { return shared->done.load() == shared->n; });
  // Taken out of the shared state: a helper may still drop its reference to
  // that state after the last job ended, and must not free the exception
  // while this thread reads it.
  if (std::exception_ptr failed = std::exchange(shared->failed, nullptr)) {
    std::rethrow_exception(failed);
  }
}

void BlockingPool::post(std::function<void()> job) { net::post(m_impl->pool, std::move(job)); }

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

}  // namespace zavd::runtime
