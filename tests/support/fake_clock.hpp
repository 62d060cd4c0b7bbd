#pragma once
// A Clock that stands still until the test moves it. Both readings move
// together; safe to read from the daemon's threads while the test advances it.

#include "zav_core/clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zav_test {

class FakeClock final : public zav_core::Clock {
 public:
  // Mid-November 2023, an ordinary time that no test depends on.
  static constexpr int64_t k_start_ms = 1'700'000'000'000;

  explicit FakeClock(int64_t wall_ms = k_start_ms) : m_wall(wall_ms) {}

  // A wall time before 1970 reads as 0, as the real clock does.
  int64_t wall_ms() const override { return std::max<int64_t>(m_wall.load(), 0); }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_elapsed.load()));
  }

  // Sleepers look again this often, so a test that moves the clock wakes
  // them within a moment.
  std::chrono::milliseconds longest_sleep() const override {
    ++m_naps;
    return std::chrono::milliseconds(2);
  }
  // How many times sleepers have looked: a count that has moved tells a test
  // that a task is asleep on this clock, its deadline taken.
  uint64_t naps() const { return m_naps.load(); }

  void advance(std::chrono::milliseconds by) {
    m_wall += by.count();
    m_elapsed += by.count();
  }
  // Sets the wall clock alone, as a user changing the system time would.
  void set_wall_ms(int64_t ms) { m_wall = ms; }

 private:
  std::atomic<int64_t> m_wall;
  std::atomic<int64_t> m_elapsed{0};
  mutable std::atomic<uint64_t> m_naps{0};
};

}  // namespace zav_test
