#pragma once
// SchedulerState: the schedules with a run in flight, and the signal that
// wakes the schedule loop when a schedule changes. AppState owns the one
// state.
//
// Threading: `running()` is read and changed only under `mutex()`, which is
// never held across a wait; `wake()` may be notified from any thread.

#include "zavd/runtime/signal.hpp"

#include <mutex>
#include <set>
#include <string>

namespace zavd::schedules {

class SchedulerState {
 public:
  std::mutex& mutex() { return m_mutex; }
  std::set<std::string>& running() { return m_running; }
  runtime::Signal& wake() { return m_wake; }

 private:
  std::mutex m_mutex;
  std::set<std::string> m_running;
  runtime::Signal m_wake;
};

}  // namespace zavd::schedules
