#pragma once
// Watch<T>: one value that changes over time, with waits for a change.
// `make_watch` gives the one `Sender` and a first `Receiver` (copy receivers
// for more watchers). Setting never waits. A receiver remembers the version
// it last looked at; a receiver made or copied later still sees the current
// value through `get` and `wait_for`, so a value set before anyone waited
// counts. The watch closes when its sender is dropped; the last value stays
// readable.
//
// Threading: the sender and receivers may live on any threads; each receiver
// is used by one task at a time.

#include "zavd/runtime/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zavd::runtime {

template <typename T>
class Watch {
  struct Shared {
    explicit Shared(T first) : value(std::move(first)) {}
    std::mutex mutex;
    T value;
    uint64_t version = 0;
    bool closed = false;
    Signal signal;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      close();
      m_shared = std::move(other.m_shared);
      return *this;
    }
    Sender(const Sender&) = delete;
    ~Sender() { close(); }

    void set(T value) const {
      {
        std::lock_guard lock(m_shared->mutex);
        m_shared->value = std::move(value);
        ++m_shared->version;
      }
      m_shared->signal.notify_all();
    }

    T get() const {
      std::lock_guard lock(m_shared->mutex);
      return m_shared->value;
    }

   private:
    void close() {
      if (!m_shared) {
        return;
      }
      {
        std::lock_guard lock(m_shared->mutex);
        m_shared->closed = true;
      }
      m_shared->signal.notify_all();
      m_shared.reset();
    }
    std::shared_ptr<Shared> m_shared;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}

    // The current value; marks it seen.
    T get() {
      std::lock_guard lock(m_shared->mutex);
      m_seen = m_shared->version;
      return m_shared->value;
    }

    // Completes with true once the value changed since this receiver last
    // looked, with false once the sender is gone and nothing changed.
    boost::asio::awaitable<bool> changed() {
      while (true) {
        const uint64_t epoch = m_shared->signal.epoch();
        {
          std::lock_guard lock(m_shared->mutex);
          if (m_shared->version != m_seen) {
            m_seen = m_shared->version;
            co_return true;
          }
          if (m_shared->closed) {
            co_return false;
          }
        }
        co_await m_shared->signal.wait(epoch);
      }
    }

    // The first value, current one included, for which `pred` holds; none
    // once the sender is gone without one.
    template <typename Pred>
    boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
      while (true) {
        const uint64_t epoch = m_shared->signal.epoch();
        {
          std::lock_guard lock(m_shared->mutex);
          m_seen = m_shared->version;
          if (pred(m_shared->value)) {
            co_return std::optional<T>(m_shared->value);
          }
          if (m_shared->closed) {
            co_return std::nullopt;
          }
        }
        co_await m_shared->signal.wait(epoch);
      }
    }

    bool closed() const {
      std::lock_guard lock(m_shared->mutex);
      return m_shared->closed;
    }

   private:
    std::shared_ptr<Shared> m_shared;
    uint64_t m_seen = 0;
  };

  static std::pair<Sender, Receiver> make(T first) {
    auto shared = std::make_shared<Shared>(std::move(first));
    return {Sender(shared), Receiver(shared)};
  }
};

template <typename T>
std::pair<typename Watch<T>::Sender, typename Watch<T>::Receiver> make_watch(T first) {
  return Watch<T>::make(std::move(first));
}

}  // namespace zavd::runtime
