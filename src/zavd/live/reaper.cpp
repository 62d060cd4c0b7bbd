#include "zavd/live/reaper.hpp"

#include "zav_core/log.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/use_nothrow.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <sys/types.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace zavd::live {

namespace log = zav_core::log;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr std::string_view k_target = "zavd::live";
using runtime::use_nothrow;

}  // namespace

size_t reap_idle_drivers(state::AppState& state) {
  const MonoTime now = state.clock().monotonic();
  size_t asked = 0;
  for (const auto& session : state.live().sessions()) {
    auto s = session->lock();
    if (!s->driver || s->in_turn) {
      continue;
    }
    const auto idle = now > s->last_activity ? now - s->last_activity : MonoTime::duration::zero();
    if (idle <= k_idle_driver) {
      continue;
    }
    log::info(k_target, "shutting down idle driver", {{"thread", session->thread_id()}});
    s->driver->commands.send(drivers::command::Shutdown{});
    ++asked;
  }
  return asked;
}

net::awaitable<void> idle_reaper(std::shared_ptr<state::AppState> state,
                                 std::chrono::steady_clock::duration interval) {
  // Ticks keep to their schedule: a slow look does not push the next back.
  net::steady_timer timer(co_await net::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  while (true) {
    reap_idle_drivers(*state);
    next += interval;
    timer.expires_at(next);
    auto [waited] = co_await timer.async_wait(use_nothrow);
    if (waited == net::error::operation_aborted) {
      co_return;
    }
  }
}

void spawn_idle_reaper(std::shared_ptr<state::AppState> state, const net::any_io_executor& ex,
                       std::chrono::steady_clock::duration interval) {
  // A strand, so races awaited inside never cancel across threads.
  net::co_spawn(net::make_strand(ex), idle_reaper(std::move(state), interval),
                runtime::log_failure(k_target, "idle reaper failed"));
}

net::awaitable<void> wait_drivers_stopped(std::vector<runtime::Watch<bool>::Receiver> receivers) {
  for (auto& receiver : receivers) {
    auto stopped = co_await receiver.wait_for([](bool value) { return value; });
    (void)stopped;  // none: the sender went without saying so, which ends the wait too
  }
}

namespace {

net::awaitable<void> wait_true_on_strand(runtime::Watch<bool>::Receiver watch,
                                         std::chrono::steady_clock::duration limit) {
  net::steady_timer deadline(co_await net::this_coro::executor, limit);
  std::vector<runtime::Watch<bool>::Receiver> one;
  one.push_back(std::move(watch));
  // Built apart from the co_await: g++ 12 may destroy temporaries made
  // inside one twice.
  auto done = wait_drivers_stopped(std::move(one));
  auto timeout = deadline.async_wait(use_nothrow);
  auto either = std::move(done) || std::move(timeout);
  co_await std::move(either);
}

}  // namespace

net::awaitable<void> wait_true_at_most(runtime::Watch<bool>::Receiver watch,
                                       std::chrono::steady_clock::duration limit) {
  // On a strand, the loser's cancellation never runs beside the winner on
  // another thread.
  auto ex = co_await net::this_coro::executor;
  auto waiting = wait_true_on_strand(std::move(watch), limit);
  co_await net::co_spawn(net::make_strand(ex), std::move(waiting), net::use_awaitable);
}

namespace {

net::awaitable<void> stop_all_on_strand(std::shared_ptr<state::AppState> state,
                                        std::chrono::steady_clock::duration grace) {
  std::vector<pid_t> groups;
  std::vector<runtime::Watch<bool>::Receiver> receivers;
  std::vector<std::shared_ptr<LiveSession>> asked;
  for (const auto& session : state->live().sessions()) {
    auto s = session->lock();
    if (!s->driver) {
      continue;
    }
    asked.push_back(session);
    s->driver->commands.send(drivers::command::Shutdown{});
    // Group 0 or 1 would be our own or init's, never a harness's.
    if (s->driver->pid && *s->driver->pid > 1) {
      groups.push_back(static_cast<pid_t>(*s->driver->pid));
    }
    if (s->stopped) {
      receivers.push_back(*s->stopped);
    }
  }
  if (!receivers.empty()) {
    net::steady_timer deadline(co_await net::this_coro::executor, grace);
    // Built apart from the co_await: g++ 12 may destroy temporaries made
    // inside one twice.
    auto all_stopped = wait_drivers_stopped(std::move(receivers));
    auto timeout = deadline.async_wait(use_nothrow);
    auto either = std::move(all_stopped) || std::move(timeout);
    co_await std::move(either);
  }
  // Killed whether or not the driver said it stopped: a harness's own
  // children may still run in its group after the harness itself is gone.
  for (const pid_t group : groups) {
    ::killpg(group, SIGKILL);
  }
  // Marked only now: whatever the harnesses wrote, they wrote before this,
  // and the marks kept over a restart excuse exactly those writes. A write
  // that SIGKILL caught midway has stamped the file's time already.
  for (const auto& session : asked) {
    const std::string key = session->thread_id();
    if (!is_pending_key(key)) {
      state->live().mark_released(key);
    }
  }
}

}  // namespace

net::awaitable<void> stop_all_drivers(std::shared_ptr<state::AppState> state,
                                      std::chrono::steady_clock::duration grace) {
  // The wait races the drivers' ends against a timer; on a strand the
  // loser's cancellation never runs beside it on another thread.
  auto ex = co_await net::this_coro::executor;
  auto stopping = stop_all_on_strand(std::move(state), grace);
  co_await net::co_spawn(net::make_strand(ex), std::move(stopping), net::use_awaitable);
}

}  // namespace zavd::live
