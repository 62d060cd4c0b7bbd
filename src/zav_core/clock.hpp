#pragma once
// Time as the daemon reads it. Wall-clock time is signed 64-bit milliseconds
// since the Unix epoch, the form it stores and sends; a clock set before 1970
// reads as 0. Monotonic time measures spans and never goes back.
//
// Code reads time through the Clock it was handed, so tests can give it a
// clock they move by hand; the real one is made once, at the composition
// root. A Clock is safe to read from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace zav_core {

class Clock {
 public:
  // A sleeper's deadline as its clock knows it, from `park` until this is
  // dropped (the sleeper woke or was cancelled). Move-only; it must not
  // outlive its clock.
  class Parked {
   public:
    Parked() = default;
    Parked(Parked&& other) noexcept
        : m_clock(std::exchange(other.m_clock, nullptr)), m_id(other.m_id) {}
    Parked& operator=(Parked&& other) noexcept {
      if (this != &other) {
        release();
        m_clock = std::exchange(other.m_clock, nullptr);
        m_id = other.m_id;
      }
      return *this;
    }
    ~Parked() { release(); }

   private:
    friend class Clock;
    Parked(const Clock& clock, uint64_t id) : m_clock(&clock), m_id(id) {}
    void release() {
      if (m_clock != nullptr) {
        std::exchange(m_clock, nullptr)->unpark(m_id);
      }
    }

    const Clock* m_clock = nullptr;
    uint64_t m_id = 0;
  };

  virtual ~Clock() = default;

  // Now, in milliseconds since the epoch; 0 before 1970. Never fails.
  virtual int64_t wall_ms() const = 0;
  // Now, on a clock that only moves forward. Never fails.
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  // How long a sleeper may wait before it reads this clock again. A real
  // clock's time passes by itself, so a sleeper sets one timer; a clock
  // that a test moves by hand keeps this short.
  virtual std::chrono::milliseconds longest_sleep() const {
    return std::chrono::milliseconds::max();
  }
  // Tells the clock a sleeper waits for `deadline` while the answer lives.
  // The real clock keeps no record and answers an empty Parked; a clock that
  // a test moves by hand keeps one, so the test moves it only once the code
  // it drives is asleep.
  virtual Parked park(std::chrono::steady_clock::time_point /*deadline*/) const { return {}; }

 protected:
  // For clocks that keep a record: a Parked that calls `unpark(id)` when
  // dropped.
  Parked parked(uint64_t id) const { return Parked(*this, id); }
  virtual void unpark(uint64_t /*id*/) const {}
};

// The system's real-time and steady clocks.
class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override;
  std::chrono::steady_clock::time_point monotonic() const override;
};

// A SystemClock, for the composition root and for callers given no clock.
// It holds no state, so sharing one is safe.
std::shared_ptr<const Clock> system_clock();

// The system's real-time clock in milliseconds since the epoch; what
// SystemClock reads. Never fails.
int64_t now_ms();

// `t` in milliseconds since the epoch, truncated; 0 for times before 1970.
int64_t unix_ms(std::chrono::system_clock::time_point t);

}  // namespace zav_core
