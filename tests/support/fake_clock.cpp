/*
 * Tracks the sleepers parked on the test clock, by id and deadline, and moves the time they wait
 * for. One mutex guards that map and a change counter, which parking, letting go and advancing
 * each raise before waking the waiters. settled hands out the counter it saw, and advance_to_next
 * refuses to move once the counter differs, so a decision based on outdated sleepers is dropped.
 */
#include "support/fake_clock.hpp"

namespace zav_test {

zav_core::Clock::Parked FakeClock::park(TimePoint deadline) const {
  std::lock_guard lock(m_mutex);
  const uint64_t id = ++m_next_id;
  m_parked.emplace(id, deadline);
  ++m_changes;
  m_changed.notify_all();
  return parked(id);
}

void FakeClock::unpark(uint64_t id) const {
  std::lock_guard lock(m_mutex);
  m_parked.erase(id);
  ++m_changes;
  m_changed.notify_all();
}

void FakeClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(m_mutex);
  advance_locked(by);
}

void FakeClock::advance_locked(std::chrono::milliseconds by) {
  m_wall += by.count();
  m_elapsed += by.count();
  ++m_changes;
  m_changed.notify_all();
}

std::vector<FakeClock::TimePoint> FakeClock::deadlines() const {
  std::vector<TimePoint> out;
  {
    std::lock_guard lock(m_mutex);
    for (const auto& [id, deadline] : m_parked) {
      out.push_back(deadline);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool FakeClock::settled_locked(size_t sleepers) const {
  if (m_parked.size() < sleepers) {
    return false;
  }
  const TimePoint now = monotonic();
  // A deadline equal to now counts as due, so its sleeper must let go before the clock is settled.
  return std::all_of(m_parked.begin(), m_parked.end(),
                     [now](const auto& entry) { return entry.second > now; });
}

bool FakeClock::settled(size_t sleepers, uint64_t& seen) const {
  std::lock_guard lock(m_mutex);
  seen = m_changes;
  return settled_locked(sleepers);
}

bool FakeClock::wait_parked(size_t sleepers) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, k_park_budget, [&] { return settled_locked(sleepers); });
}

uint64_t FakeClock::changes() const {
  std::lock_guard lock(m_mutex);
  return m_changes;
}

void FakeClock::await_change(uint64_t seen, std::chrono::milliseconds most) const {
  std::unique_lock lock(m_mutex);
  m_changed.wait_for(lock, most, [&] { return m_changes != seen; });
}

bool FakeClock::advance_to_next(TimePoint until, uint64_t seen) {
  std::lock_guard lock(m_mutex);
  if (m_changes != seen) {
    return false;
  }
  TimePoint target = until;
  for (const auto& [id, deadline] : m_parked) {
    target = std::min(target, deadline);
  }
  // Rounded up so that the move reaches the deadline: with 0.3 ms left, rounding down would give 0
  // and the sleeper would never become due.
  const auto by = std::chrono::ceil<std::chrono::milliseconds>(target - monotonic());
  if (by > std::chrono::milliseconds::zero()) {
    advance_locked(by);
  }
  return true;
}

}  // namespace zav_test
