#pragma once
// Lands another writer between two store calls of the operation a test
// watches: after the `after`-th store call made once the seam is set
// (counting from 1), `other` runs to its end in the task that made that
// call, before the task goes on. Store calls made while `other` runs pass
// through uncounted, so `other` may use the store freely. A test that does
// not know which call matters tries each `after` in turn until the seam no
// longer fires. Unset when destroyed.

#include "zavd/state/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zav_test {

class StoreSeam {
 public:
  StoreSeam(std::shared_ptr<zavd::state::AppState> state, size_t after,
            std::function<boost::asio::awaitable<void>()> other)
      : m_state(std::move(state)), m_shared(std::make_shared<Shared>()) {
    m_shared->after = after;
    m_shared->other = std::move(other);
    m_state->set_after_store_call([shared = m_shared] { return pass(shared); });
  }
  StoreSeam(const StoreSeam&) = delete;
  StoreSeam& operator=(const StoreSeam&) = delete;
  ~StoreSeam() { m_state->set_after_store_call(nullptr); }

  // Whether `other` has run to its end.
  bool fired() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->fired;
  }

 private:
  struct Shared {
    std::mutex mutex;
    size_t after = 0;
    size_t seen = 0;
    bool running = false;
    bool fired = false;
    std::function<boost::asio::awaitable<void>()> other;
  };

  // A free coroutine, not a capturing lambda one: the seam's copy of the
  // lambda may go while a call is suspended in it.
  static boost::asio::awaitable<void> pass(std::shared_ptr<Shared> shared) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->running || shared->fired || ++shared->seen != shared->after) {
        co_return;
      }
      shared->running = true;
    }
    co_await shared->other();
    std::lock_guard lock(shared->mutex);
    shared->running = false;
    shared->fired = true;
  }

  std::shared_ptr<zavd::state::AppState> m_state;
  std::shared_ptr<Shared> m_shared;
};

}  // namespace zav_test
