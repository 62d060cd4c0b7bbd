#pragma once
// A Clock that stands still until the test moves it. Both readings move
// together; safe to read from the daemon's threads while the test advances it.
//
// It knows which sleepers are parked on it and for which deadlines, so a test
// moves it only once the code it drives has done what the last move let it
// do and sleeps again: a busy machine slows the code, never the clock's
// meaning. The waits for that are in real time with a generous budget; no
// test asserts how long they take.

#include "zav_core/clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace zav_test {

class FakeClock final : public zav_core::Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Mid-November 2023, an ordinary time that no test depends on.
  static constexpr int64_t k_start_ms = 1'700'000'000'000;
  // How long, in real time, a test waits for the code to park again: long
  // enough for a fake agent to start under the sanitizers on a loaded
  // machine.
  static constexpr std::chrono::seconds k_park_budget{30};

  explicit FakeClock(int64_t wall_ms = k_start_ms) : m_wall(wall_ms) {}

  // A wall time before 1970 reads as 0, as the real clock does.
  int64_t wall_ms() const override { return std::max<int64_t>(m_wall.load(), 0); }
  TimePoint monotonic() const override {
    return TimePoint(std::chrono::milliseconds(m_elapsed.load()));
  }

  // Sleepers look again this often, so a test that moves the clock wakes
  // them within a moment.
  std::chrono::milliseconds longest_sleep() const override { return std::chrono::milliseconds(2); }
  Parked park(TimePoint deadline) const override;

  // Moves both readings by `by` at once, whatever sleeps on the clock.
  void advance(std::chrono::milliseconds by);
  // Sets the wall clock alone, as a user changing the system time would.
  void set_wall_ms(int64_t ms) { m_wall = ms; }

  // The deadlines sleepers are parked on, earliest first.
  std::vector<TimePoint> deadlines() const;
  // Waits until at least `sleepers` sleepers are parked and none of them is
  // due: the code they belong to has run up to its next sleep. False when
  // the budget runs out first.
  bool wait_parked(size_t sleepers = 1) const;

  // How many sleepers the code under test has when it is asleep; asked
  // again before each move, for code whose sleepers come and go.
  using Sleepers = std::function<size_t()>;

  // Moves the clock from one parked deadline to the next, each time once
  // `sleepers` have settled, until `done` holds: true. False when `limit`
  // of clock time has passed and `done` still fails once they have settled
  // again, or when they do not settle within the budget. Work that does not
  // sleep on the clock (a program starting, a turn's events) is the test's
  // to wait for before it calls this.
  template <typename F>
  bool advance_until(F done, std::chrono::milliseconds limit, Sleepers sleepers) {
    return drive(done, limit, sleepers) == Moved::done;
  }
  template <typename F>
  bool advance_until(F done, std::chrono::milliseconds limit, size_t sleepers = 1) {
    return advance_until(done, limit, [sleepers] { return sleepers; });
  }
  // Moves the clock by `span`, stopping at each parked deadline on the way
  // as advance_until does; true once `sleepers` have settled at the end.
  bool advance_by(std::chrono::milliseconds span, Sleepers sleepers) {
    return drive([] { return false; }, span, sleepers) == Moved::limit;
  }
  bool advance_by(std::chrono::milliseconds span, size_t sleepers = 1) {
    return advance_by(span, [sleepers] { return sleepers; });
  }

 private:
  enum class Moved { done, limit, stuck };

  template <typename F>
  Moved drive(F done, std::chrono::milliseconds limit, const Sleepers& sleepers) {
    const TimePoint until = monotonic() + limit;
    auto give_up = std::chrono::steady_clock::now() + k_park_budget;
    while (true) {
      if (done()) {
        return Moved::done;
      }
      uint64_t seen = 0;
      if (settled(sleepers(), seen)) {
        // Asleep again: whatever it did before shows now. A sleeper that
        // parks or wakes meanwhile (a signal, not the clock, woke it) makes
        // this look stale, and the next one decides.
        if (done()) {
          return Moved::done;
        }
        if (monotonic() < until) {
          if (advance_to_next(until, seen)) {
            give_up = std::chrono::steady_clock::now() + k_park_budget;
          }
        } else if (changes() == seen) {
          return Moved::limit;
        }
      } else if (std::chrono::steady_clock::now() >= give_up) {
        return Moved::stuck;
      } else {
        // Polled too: `done` may turn on work that never touches the clock.
        await_change(seen, std::chrono::milliseconds(1));
      }
    }
  }

  // What wait_parked waits for.
  bool settled_locked(size_t sleepers) const;
  // The same, and in `seen` the count of changes it saw.
  bool settled(size_t sleepers, uint64_t& seen) const;
  // How many times a sleeper has parked or let go, or the clock moved.
  uint64_t changes() const;
  // Until the count of changes is past `seen`, or `most` passes.
  void await_change(uint64_t seen, std::chrono::milliseconds most) const;
  // To the earliest parked deadline, no further than `until`, unless
  // anything changed after `seen`; whether it moved.
  bool advance_to_next(TimePoint until, uint64_t seen);
  void advance_locked(std::chrono::milliseconds by);
  void unpark(uint64_t id) const override;

  std::atomic<int64_t> m_wall;
  std::atomic<int64_t> m_elapsed{0};
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  mutable std::map<uint64_t, TimePoint> m_parked;
  mutable uint64_t m_next_id = 0;
  mutable uint64_t m_changes = 0;
};

}  // namespace zav_test
