/*
 * Lists the foreign processes that hold a thread's session and, on request, signals them to end.
 * Both entry points load the thread first, so an unknown id fails before any process is looked at.
 * Closing takes a first listing of holders, widens it to their harness descendants, signals that
 * set in rounds, then lists the holders again; the answer compares the two listings, not the pids
 * signalled.
 */
#include "zavd/elsewhere/elsewhere.hpp"

#include "zav_core/log.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/runtime/use_nothrow.hpp"
#include "zavd/servers/harness_processes.hpp"
#include "zavd/servers/stopping.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace zavd::elsewhere {

namespace net = boost::asio;
namespace types = zav_protocol::types;
using zav_protocol::live::CloseElsewhereResult;
using zav_protocol::live::SessionHolder;

namespace {

using runtime::use_nothrow;

// Which of `pids` still run; a failed blocking task counts them all alive.
net::awaitable<std::vector<uint32_t>> alive(std::shared_ptr<state::AppState> state,
                                            std::vector<uint32_t> pids) {
  // Copies `pids`, since the original is still needed as the answer when the task fails.
  auto job = [pids] {
    std::vector<uint32_t> out;
    for (uint32_t pid : pids) {
      if (pid > 1 && servers::is_alive(pid)) {
        out.push_back(pid);
      }
    }
    return out;
  };
  auto found = co_await state->blocking().run(std::move(job));
  co_return found.ok() ? std::move(found).value() : pids;
}

}  // namespace

net::awaitable<zav_core::Result<std::vector<SessionHolder>>> holders(
    std::shared_ptr<state::AppState> state, std::string thread_id) {
  ZAV_CO_TRY_ASSIGN(const types::Thread thread, co_await live::load_thread(state, thread_id));
  // A session driven from here has no foreign holder to report, so the process listing is skipped.
  if (state->live().owner(thread_id) == types::LiveOwner::driver) {
    co_return std::vector<SessionHolder>();
  }
  co_return co_await live::foreign_holders(state, thread.session);
}

net::awaitable<zav_core::Result<CloseElsewhereResult>> close_elsewhere(
    std::shared_ptr<state::AppState> state, std::string thread_id, std::chrono::milliseconds poll) {
  ZAV_CO_TRY_ASSIGN(const types::Thread thread, co_await live::load_thread(state, thread_id));
  CloseElsewhereResult result;
  const auto found = co_await live::foreign_holders(state, thread.session);
  if (!found.empty()) {
    std::vector<uint32_t> pids;
    for (const auto& holder : found) {
      pids.push_back(holder.pid);
    }
    auto job = [pids, id = thread.session.session_id] {
      return servers::harness_descendants(pids, id);
    };
    // A failed listing gives no targets: nothing is signalled blindly.
    auto targets = co_await state->blocking().run(std::move(job));
    std::vector<uint32_t> left =
        targets.ok() ? std::move(targets).value() : std::vector<uint32_t>();
    net::steady_timer timer(co_await net::this_coro::executor);
    // With the default poll a round waits up to 15 × 200 ms = 3 s, so both take about 6 s plus the
    // checks. Liveness is read again before each signal, so pids already gone are not signalled.
    for (int signal : {SIGHUP, SIGTERM}) {
      left = co_await alive(state, std::move(left));
      if (left.empty()) {
        break;
      }
      for (uint32_t pid : left) {
        // kill gives pids below 1 a wider meaning: 0 is the caller's own process group, and
        // 4294967295 would turn into -1, every process it may signal. Checked here too because
        // `alive` hands back its input unfiltered when its task fails.
        if (pid > 1 && pid <= INT_MAX) {
          ::kill(static_cast<pid_t>(pid), signal);
        }
      }
      for (int i = 0; i < k_close_polls && !left.empty(); ++i) {
        timer.expires_after(poll);
        co_await timer.async_wait(use_nothrow);
        left = co_await alive(state, std::move(left));
      }
      if (left.empty()) {
        break;
      }
    }
    // Listed afresh, as `left` also covers descendants and misses holders that came since. If 10
    // and 11 were found and 11 and 12 remain, `closed` is 1 and `remaining` has two entries.
    result.remaining = co_await live::foreign_holders(state, thread.session);
    for (const auto& holder : found) {
      const bool remains = std::any_of(result.remaining.begin(), result.remaining.end(),
                                       [&](const auto& r) { return r.pid == holder.pid; });
      if (!remains) {
        ++result.closed;
      }
    }
  }
  // Finding no holder at all leaves `closed` at 0, so that case does not mark a release.
  if (result.closed >= 1 && result.remaining.empty()) {
    state->live().mark_released(thread.id);
  }
  zav_core::log::info(
      "zavd::live", "closed the session's other window",
      {{"thread", thread.id}, {"closed", result.closed}, {"remaining", result.remaining.size()}});
  co_return result;
}

}  // namespace zavd::elsewhere
