#pragma once
// SchedulerState: the schedules with a run in flight, and the signal that
// wakes the schedule loop when a schedule changes. AppState owns the one
// state.
//
// Threading: `running()` is read and changed only under `mutex()`, which is
// never held across a wait; `wake()` may be notified from any thread.

#include "protocol/params.hpp"
#include "zav_core/result.hpp"
#include "zavd/runtime/signal.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace zavd::schedules {

// How a run hands its message to an agent: the live sessions' start (giving
// the new thread's id) and send. Set once by the composition root before the
// loop starts; tests set their own.
struct RunSender {
  std::function<boost::asio::awaitable<zav_core::Result<std::string>>(
      zav_protocol::params::ThreadStartParams)>
      start;
  std::function<boost::asio::awaitable<zav_core::Status>(zav_protocol::params::ThreadSendParams)>
      send;
};

class SchedulerState {
 public:
  std::mutex& mutex() { return m_mutex; }
  std::set<std::string>& running() { return m_running; }
  runtime::Signal& wake() { return m_wake; }
  void set_sender(RunSender sender) { m_sender = std::move(sender); }
  const RunSender& sender() const { return m_sender; }

 private:
  std::mutex m_mutex;
  std::set<std::string> m_running;
  runtime::Signal m_wake;
  RunSender m_sender;
};

}  // namespace zavd::schedules
