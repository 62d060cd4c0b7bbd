#pragma once
// Queue<T>: an unbounded multi-producer, single-consumer queue between tasks.
// `make_queue` gives one `Sender` (copy it for more producers) and the one
// `Receiver`. Sending never waits. The queue closes when its last sender is
// dropped or `close()` is called: the receiver still gets every item sent
// before, then the end. A send after the receiver is gone is dropped and
// reported as false.
//
// Threading: senders and the receiver may live on any threads; the receiver
// is used by one task at a time.

#include "zavd/runtime/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zavd::runtime {

template <typename T>
class Queue {
  struct Shared {
    std::mutex mutex;
    std::deque<T> items;
    size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;
    Signal signal;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) { join(); }
    Sender(const Sender& other) : m_shared(other.m_shared) { join(); }
    Sender(Sender&& other) noexcept : m_shared(std::move(other.m_shared)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(m_shared, other.m_shared);
      return *this;
    }
    ~Sender() { leave(); }

    // False when the receiver is gone or the queue was closed; the item is
    // dropped then.
    bool send(T item) const {
      if (!m_shared) {
        return false;
      }
      {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->closed || !m_shared->receiver_alive) {
          return false;
        }
        m_shared->items.push_back(std::move(item));
      }
      m_shared->signal.notify_all();
      return true;
    }

    // Ends the queue for every sender, as dropping them all would.
    void close() const {
      if (!m_shared) {
        return;
      }
      {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
      }
      m_shared->signal.notify_all();
    }

    bool is_closed() const {
      if (!m_shared) {
        return true;
      }
      std::lock_guard lock(m_shared->mutex);
      return m_shared->closed || !m_shared->receiver_alive;
    }

   private:
    void join() {
      if (m_shared) {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->senders;
      }
    }
    void leave() {
      if (!m_shared) {
        return;
      }
      bool last = false;
      {
        std::lock_guard lock(m_shared->mutex);
        last = --m_shared->senders == 0;
        if (last) {
          m_shared->closed = true;
        }
      }
      if (last) {
        m_shared->signal.notify_all();
      }
      m_shared.reset();
    }

    std::shared_ptr<Shared> m_shared;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      drop();
      m_shared = std::move(other.m_shared);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next item, or none once the queue is closed and empty.
    boost::asio::awaitable<std::optional<T>> recv() {
      while (true) {
        const uint64_t seen = m_shared->signal.epoch();
        {
          std::lock_guard lock(m_shared->mutex);
          if (!m_shared->items.empty()) {
            T item = std::move(m_shared->items.front());
            m_shared->items.pop_front();
            co_return std::optional<T>(std::move(item));
          }
          if (m_shared->closed) {
            co_return std::nullopt;
          }
        }
        co_await m_shared->signal.wait(seen);
      }
    }

    // The next item if one is there now; never waits.
    std::optional<T> try_recv() {
      std::lock_guard lock(m_shared->mutex);
      if (m_shared->items.empty()) {
        return std::nullopt;
      }
      T item = std::move(m_shared->items.front());
      m_shared->items.pop_front();
      return item;
    }

    // Completes once an item is waiting or the queue has closed, taking
    // nothing: the item stays for the next `recv`.
    boost::asio::awaitable<void> ready() {
      while (true) {
        const uint64_t seen = m_shared->signal.epoch();
        {
          std::lock_guard lock(m_shared->mutex);
          if (!m_shared->items.empty() || m_shared->closed) {
            co_return;
          }
        }
        co_await m_shared->signal.wait(seen);
      }
    }

    // True once the queue is closed and every item has been taken.
    bool finished() const {
      std::lock_guard lock(m_shared->mutex);
      return m_shared->closed && m_shared->items.empty();
    }

   private:
    void drop() {
      if (m_shared) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->receiver_alive = false;
        m_shared->items.clear();
      }
    }
    std::shared_ptr<Shared> m_shared;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

template <typename T>
std::pair<typename Queue<T>::Sender, typename Queue<T>::Receiver> make_queue() {
  return Queue<T>::make();
}

}  // namespace zavd::runtime
