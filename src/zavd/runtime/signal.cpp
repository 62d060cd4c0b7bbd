#include "zavd/runtime/signal.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zavd::runtime {

namespace net = boost::asio;

// A thread-safe channel per waiter, closed to wake it: a wake-up that comes
// before the waiter starts receiving makes that receive end at once, so no
// wake-up is lost.
struct Signal::Waiter {
  explicit Waiter(const net::any_io_executor& ex) : channel(ex, 1) {}
  net::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Signal::Signal() = default;
Signal::~Signal() { notify_all(); }

uint64_t Signal::epoch() const {
  std::lock_guard lock(m_mutex);
  return m_epoch;
}

net::awaitable<void> Signal::wait(uint64_t seen) {
  auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
  {
    std::lock_guard lock(m_mutex);
    if (m_epoch != seen) {
      co_return;
    }
    m_waiters.push_back(waiter);
  }
  // However the wait ends (woken, cancelled, or its frame destroyed as the
  // runtime shuts down), the waiter leaves the list, so the list never grows
  // with dead waits and a later notification never reaches a channel whose
  // pending receive the runtime has already thrown away.
  struct Leave {
    Signal& signal;
    const std::shared_ptr<Waiter>& waiter;
    ~Leave() {
      std::lock_guard lock(signal.m_mutex);
      std::erase(signal.m_waiters, waiter);
    }
  } leave{*this, waiter};
  boost::system::error_code ec;
  co_await waiter->channel.async_receive(net::redirect_error(net::use_awaitable, ec));
}

void Signal::notify_all() {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(m_mutex);
    ++m_epoch;
    waiters.swap(m_waiters);
  }
  // Closing, not sending, is the wake-up: a closed channel ends a receive
  // already waiting and any receive after it. A send would also find the
  // receive a shut-down runtime threw away while its frame still waits to
  // be destroyed, and crash on it; a close finds nothing to complete.
  for (auto& w : waiters) {
    w->channel.close();
  }
}

net::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  while (true) {
    const uint64_t seen = m_released.epoch();
    if (try_lock()) {
      co_return Guard(this);
    }
    co_await m_released.wait(seen);
  }
}

bool AsyncMutex::try_lock() {
  std::lock_guard lock(m_mutex);
  if (m_locked) {
    return false;
  }
  m_locked = true;
  return true;
}

void AsyncMutex::unlock() {
  {
    std::lock_guard lock(m_mutex);
    m_locked = false;
  }
  m_released.notify_all();
}

}  // namespace zavd::runtime
