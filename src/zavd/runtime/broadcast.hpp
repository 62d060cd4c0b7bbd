#pragma once
// Broadcast<T>: one sender, any number of receivers, each with its own read
// position. The channel keeps the last `capacity` items; a receiver that
// falls further behind loses the oldest and is told how many it missed.
// Sending never waits, and with no receiver the item is simply dropped.
// Safe from any thread.

#include "zavd/runtime/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zavd::runtime {

template <typename T>
class Broadcast {
  struct Shared {
    explicit Shared(size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::deque<T> items;
    uint64_t first_seq = 0;  // sequence number of items.front()
    uint64_t next_seq = 0;
    size_t capacity;
    size_t receivers = 0;
    bool closed = false;
    Signal signal;
  };

 public:
  // What one receive gives: an item, or the number of items missed.
  struct Received {
    std::optional<T> item;
    uint64_t lagged = 0;
    bool closed = false;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {
      std::lock_guard lock(m_shared->mutex);
      ++m_shared->receivers;
      m_next = m_shared->next_seq;
    }
    Receiver(Receiver&& other) noexcept
        : m_shared(std::move(other.m_shared)), m_next(other.m_next) {}
    Receiver& operator=(Receiver&&) = delete;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
      if (m_shared) {
        std::lock_guard lock(m_shared->mutex);
        --m_shared->receivers;
      }
    }

    // The next item, or how many were lost (the next call then reads the
    // oldest item kept), or none when nothing is waiting.
    std::optional<Received> try_recv() {
      std::lock_guard lock(m_shared->mutex);
      return take_locked();
    }

    // Waits for the next item; `closed` once the sender is gone.
    boost::asio::awaitable<Received> recv() {
      while (true) {
        const uint64_t seen = m_shared->signal.epoch();
        {
          std::lock_guard lock(m_shared->mutex);
          if (auto got = take_locked()) {
            co_return std::move(*got);
          }
          if (m_shared->closed) {
            co_return Received{std::nullopt, 0, true};
          }
        }
        co_await m_shared->signal.wait(seen);
      }
    }

   private:
    std::optional<Received> take_locked() {
      if (m_next < m_shared->first_seq) {
        const uint64_t missed = m_shared->first_seq - m_next;
        m_next = m_shared->first_seq;
        return Received{std::nullopt, missed, false};
      }
      if (m_next < m_shared->next_seq) {
        T item = m_shared->items[static_cast<size_t>(m_next - m_shared->first_seq)];
        ++m_next;
        return Received{std::move(item), 0, false};
      }
      return std::nullopt;
    }

    std::shared_ptr<Shared> m_shared;
    uint64_t m_next = 0;
  };

  explicit Broadcast(size_t capacity) : m_shared(std::make_shared<Shared>(capacity)) {}
  ~Broadcast() {
    {
      std::lock_guard lock(m_shared->mutex);
      m_shared->closed = true;
    }
    m_shared->signal.notify_all();
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // False when no receiver exists; the item is dropped then.
  bool send(T item) { return send_to(*m_shared, std::move(item)); }

  // Whether anyone receives now: lets a sender skip building an item that
  // would be dropped. A receiver may come or go right after.
  bool has_receivers() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->receivers > 0;
  }

  // A receiver that sees every item sent from now on.
  Receiver subscribe() { return Receiver(m_shared); }

  // A copy of the sending side for another owner (a registry whose threads
  // publish on their own). It sends as `send` does; once the channel is
  // dropped nobody receives and its items are dropped.
  class Sender {
   public:
    Sender() = default;
    bool send(T item) const { return m_shared ? send_to(*m_shared, std::move(item)) : false; }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    std::shared_ptr<Shared> m_shared;
  };
  Sender sender() const { return Sender(m_shared); }

 private:
  static bool send_to(Shared& shared, T item) {
    {
      std::lock_guard lock(shared.mutex);
      if (shared.receivers == 0) {
        return false;
      }
      shared.items.push_back(std::move(item));
      ++shared.next_seq;
      if (shared.items.size() > shared.capacity) {
        shared.items.pop_front();
        ++shared.first_seq;
      }
    }
    shared.signal.notify_all();
    return true;
  }

  std::shared_ptr<Shared> m_shared;
};

}  // namespace zavd::runtime
