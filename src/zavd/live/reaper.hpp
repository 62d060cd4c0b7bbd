#pragma once
// Stopping drivers nobody needs. The idle reaper is a task for the whole
// life of `serve`: it asks every driver that is not in a turn and has been
// idle for more than 15 minutes to shut down, so idle harnesses give their
// slot back. The stop at exit asks every driver to shut down, waits at most
// 2 seconds for their pumps to end, then kills the process group of every
// driver it asked that had a process, stopped or not, so nothing in those
// groups outlives the daemon.
//
// Neither changes a session itself: each sends `Shutdown`, and the session's
// event pump tidies up when the runner ends. The registry's map lock is held
// only to copy the sessions, each state lock only for one check and send,
// and nothing waits while holding a lock.

#include "zavd/runtime/watch.hpp"
#include "zavd/state/state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace zavd::live {

namespace net = boost::asio;

// A driver out of a turn and idle for longer than this is stopped.
inline constexpr std::chrono::seconds k_idle_driver{900};
// How often the reaper looks.
inline constexpr std::chrono::seconds k_reaper_interval{60};
// How long the exit waits for drivers before it kills their process groups.
inline constexpr std::chrono::seconds k_shutdown_grace{2};

// One look of the reaper: sends `Shutdown` to every attached driver that is
// not in a turn and whose session's last activity lies more than
// `k_idle_driver` back on the state's monotonic clock (exactly that long
// does not count; an activity stamped in the future counts as just now).
// The activity time is left alone, so a driver that ignores the command is
// asked again on the next look. Gives how many were asked.
size_t reap_idle_drivers(state::AppState& state);

// Looks at once, then every `interval`; never ends by itself (it stops with
// the runtime) and never fails.
net::awaitable<void> idle_reaper(std::shared_ptr<state::AppState> state,
                                 std::chrono::steady_clock::duration interval);

// Spawns `idle_reaper` on `ex`; the daemon's start-up calls it once.
void spawn_idle_reaper(std::shared_ptr<state::AppState> state, const net::any_io_executor& ex,
                       std::chrono::steady_clock::duration interval = k_reaper_interval);

// Completes once every receiver has read true or seen its sender go, looked
// at one after the other.
net::awaitable<void> wait_drivers_stopped(std::vector<runtime::Watch<bool>::Receiver> receivers);

// Completes once `watch` reads true or its sender goes, or `limit` passes,
// whichever comes first; which one is not told.
net::awaitable<void> wait_true_at_most(runtime::Watch<bool>::Receiver watch,
                                       std::chrono::steady_clock::duration limit);

// The stop at exit: `Shutdown` to every attached driver, a wait of at most
// `grace` for their pumps to end, then SIGKILL to the process group of every
// driver asked that had a process id. A driver without a process (one on a
// shared server) is only asked. Each thread asked is then marked released
// (`LiveRegistry::mark_released`), so the marks the daemon keeps over its
// restart come after its harnesses' last writes. With no driver attached
// it returns at once.
net::awaitable<void> stop_all_drivers(std::shared_ptr<state::AppState> state,
                                      std::chrono::steady_clock::duration grace = k_shutdown_grace);

}  // namespace zavd::live
