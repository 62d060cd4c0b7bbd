#include "zavd/live/codex_watch.hpp"

#include "protocol/types.hpp"
#include "zav_core/log.hpp"
#include "zav_import/codex.hpp"
#include "zavd/drivers/codex_connection.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/runtime/failure.hpp"
#include "zavd/runtime/sleep.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace zavd::live {

namespace log = zav_core::log;
namespace types = zav_protocol::types;

namespace {

constexpr std::string_view k_target = "zavd::live";

}  // namespace

net::awaitable<RpcResult<bool>> attach_codex(std::shared_ptr<state::AppState> state,
                                             std::string codex_id) {
  auto op = [key = fmt::format("codex:{}", codex_id)](zav_core::store::Store& store) {
    return store.thread_by_import_key(key);
  };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return internal_error(found.error());
  }
  if (!*found) {
    co_return false;  // codex threads enter the store only by import
  }
  types::Thread thread = std::move(**found);
  if (thread.harness != types::Harness::codex || thread.session.home || thread.parent_id) {
    co_return false;
  }
  if (auto session = state->live().get(thread.id)) {
    auto s = session->lock();
    if (s->live.owner != types::LiveOwner::none || s->live.status == types::ThreadStatus::failed) {
      co_return false;
    }
  }
  if (state->live().running_count() >= k_codex_watch_room) {
    co_return false;
  }
  const std::string thread_id = thread.id;
  auto ensured =
      co_await ensure_driver_started(state, std::move(thread), types::ImportSource::codex, false);
  if (const RpcError* failed = failure(ensured)) {
    co_return *failed;
  }
  if (!std::get<EnsuredDriver>(ensured).started) {
    co_return false;  // another caller attached it first
  }
  log::info(k_target, "watching a codex thread that's running",
            {{"thread", thread_id}, {"codex", codex_id}});
  co_return true;
}

net::awaitable<void> codex_watch_loop(std::shared_ptr<state::AppState> state,
                                      std::chrono::steady_clock::duration interval) {
  auto next = state->clock().monotonic();
  while (true) {
    auto listed = co_await drivers::codex::running_threads(state->shared_environment());
    if (!listed.ok()) {
      log::debug(k_target, fmt::format("codex watch: {}", listed.error().one_line()));
    } else {
      for (const std::string& id : *listed) {
        auto attached = co_await attach_codex(state, id);
        if (const RpcError* failed = failure(attached)) {
          log::warn(k_target,
                    fmt::format("couldn't attach to a running codex thread: {}", failed->message),
                    {{"codex", id}});
        }
      }
    }
    // A slow tick delays the next one; ticks never overlap.
    next = std::max(next + interval, state->clock().monotonic());
    co_await runtime::sleep_until(state->clock(), next);
  }
}

void spawn_codex_watch(std::shared_ptr<state::AppState> state, const net::any_io_executor& ex,
                       std::chrono::steady_clock::duration interval) {
  // A strand, so races awaited inside never cancel across threads.
  net::co_spawn(net::make_strand(ex), codex_watch_loop(std::move(state), interval),
                runtime::log_failure(k_target, "codex watch failed"));
}

net::awaitable<RpcResult<bool>> watch(std::shared_ptr<state::AppState> state,
                                      std::string thread_id) {
  auto loaded = co_await load_thread(state, thread_id);
  if (const RpcError* failed = failure(loaded)) {
    co_return *failed;
  }
  const types::Thread& thread = std::get<types::Thread>(loaded);
  if (thread.harness != types::Harness::codex ||
      state->live().owner(thread.id) != types::LiveOwner::none) {
    co_return false;
  }
  auto listed = co_await drivers::codex::running_threads(state->shared_environment());
  if (!listed.ok()) {
    co_return internal_error(listed.error());
  }
  if (std::find(listed->begin(), listed->end(), thread.session.session_id) == listed->end()) {
    co_return false;
  }
  auto attached = co_await attach_codex(state, thread.session.session_id);
  co_return attached;
}

net::awaitable<RpcResult<std::optional<zav_protocol::live::Goal>>> goal(
    std::shared_ptr<state::AppState> state, std::string thread_id) {
  if (auto session = state->live().get(thread_id)) {
    auto s = session->lock();
    if (s->driver) {
      co_return s->live.goal;
    }
  }
  auto loaded = co_await load_thread(state, thread_id);
  if (const RpcError* failed = failure(loaded)) {
    co_return *failed;
  }
  const types::Thread& thread = std::get<types::Thread>(loaded);
  if (thread.harness != types::Harness::codex) {
    co_return std::nullopt;
  }
  auto read = [home = thread.session.home, id = thread.session.session_id,
               env = state->shared_environment()] {
    return zav_import::codex::goal(home, id, *env);
  };
  auto got = co_await state->blocking().run(std::move(read));
  if (!got.ok()) {
    co_return internal_error(got.error());
  }
  co_return std::move(*got);
}

}  // namespace zavd::live
