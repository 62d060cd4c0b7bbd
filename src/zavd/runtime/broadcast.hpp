#pragma once
// Broadcast<T>: one sender, any number of receivers, each with its own read
// position. The channel keeps the last `capacity` items, and when given a
// byte bound and a way to weigh an item, no more than that many bytes of
// them (the newest item always stays); a receiver that falls further behind
// loses the oldest and is told how many it missed. Sending never waits; with
// no receiver the item is simply dropped, and when the last receiver goes
// the items kept for it go too. Safe from any thread.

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
 public:
  // An item's size in bytes, as the byte bound counts it.
  using Weigh = size_t (*)(const T&);

 private:
  struct Shared {
    Shared(size_t cap, size_t most, Weigh w) : capacity(cap), max_bytes(most), weigh(w) {}
    std::mutex mutex;
    std::deque<T> items;
    std::deque<size_t> weights;  // beside `items`, when weighed
    uint64_t first_seq = 0;      // sequence number of items.front()
    uint64_t next_seq = 0;
    size_t capacity;
    size_t max_bytes;
    Weigh weigh;
    size_t bytes = 0;         // the weight of `items`
    uint64_t bytes_sent = 0;  // the weight of every item ever sent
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
        if (--m_shared->receivers == 0) {
          // Nobody can read them any more: a later receiver starts at the next.
          m_shared->items.clear();
          m_shared->weights.clear();
          m_shared->bytes = 0;
          m_shared->first_seq = m_shared->next_seq;
        }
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

  explicit Broadcast(size_t capacity) : Broadcast(capacity, 0, nullptr) {}
  // Bounded by bytes as well: `weigh` gives each item's; 0 bytes is no bound.
  Broadcast(size_t capacity, size_t max_bytes, Weigh weigh)
      : m_shared(std::make_shared<Shared>(capacity, max_bytes, weigh)) {}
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
  bool has_receivers() const { return has_receivers(*m_shared); }

  // The weight of every item sent to a receiver so far (0 when unweighed):
  // lets an owner tell when a burst has passed.
  uint64_t bytes_sent() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->bytes_sent;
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
  static bool has_receivers(Shared& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.receivers > 0;
  }

  static bool send_to(Shared& shared, T item) {
    size_t weight = 0;
    if (shared.weigh != nullptr) {
      // Weighed outside the lock, since weighing may cost (a notification
      // writes its text), and only when someone would receive it.
      if (!has_receivers(shared)) {
        return false;
      }
      weight = shared.weigh(item);
    }
    {
      std::lock_guard lock(shared.mutex);
      if (shared.receivers == 0) {
        return false;
      }
      if (shared.weigh != nullptr) {
        shared.weights.push_back(weight);
        shared.bytes += weight;
        shared.bytes_sent += weight;
      }
      shared.items.push_back(std::move(item));
      ++shared.next_seq;
      while (
          shared.items.size() > shared.capacity ||
          (shared.max_bytes != 0 && shared.bytes > shared.max_bytes && shared.items.size() > 1)) {
        shared.items.pop_front();
        if (!shared.weights.empty()) {
          shared.bytes -= shared.weights.front();
          shared.weights.pop_front();
        }
        ++shared.first_seq;
      }
    }
    shared.signal.notify_all();
    return true;
  }

  std::shared_ptr<Shared> m_shared;
};

}  // namespace zavd::runtime
