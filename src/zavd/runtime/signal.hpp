#pragma once
// Signal: wakes every coroutine waiting on it. Waiters read the epoch, test
// their condition, then wait for the epoch to move on, so a notification
// that lands between the test and the wait is never lost. Safe to use from
// any thread; waiting coroutines may run on any executor.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zavd::runtime {

class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  uint64_t epoch() const;
  // Completes once the epoch differs from `seen`; at once when it already does.
  boost::asio::awaitable<void> wait(uint64_t seen);
  void notify_all();

 private:
  struct Waiter;
  mutable std::mutex m_mutex;
  uint64_t m_epoch = 0;
  std::vector<std::shared_ptr<Waiter>> m_waiters;
};

// An asynchronous mutex that guards no value: holders may await while they
// hold it (an import run holds it for the whole run).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : m_owner(owner) {}
    Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      release();
      m_owner = std::exchange(other.m_owner, nullptr);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_owner != nullptr) {
        std::exchange(m_owner, nullptr)->unlock();
      }
    }

   private:
    AsyncMutex* m_owner = nullptr;
  };

  boost::asio::awaitable<Guard> lock();
  bool try_lock();

 private:
  void unlock();
  std::mutex m_mutex;
  bool m_locked = false;
  Signal m_released;
};

}  // namespace zavd::runtime
