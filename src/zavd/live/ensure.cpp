/*
 * Attaches a driver to a stored thread, unless the daemon or another program already has its
 * session open. A call first gets the thread's live session from the registry and returns at once
 * if a driver or a terminal owns it. Otherwise it hands a preparation step to the attach code,
 * which repeats the terminal check, looks for foreign holders and recent writes, and then reads
 * the agent and the grants into the driver's options. The flag `prepared` records how far that
 * step got and so decides whether a failure also removes the session from the registry.
 */
#include "zavd/live/ensure.hpp"

#include "platform/fs.hpp"
#include "protocol/json_writer.hpp"
#include "zav_store/store.hpp"
#include "zavd/live/attach.hpp"
#include "zavd/live/coordinator.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/servers/harness_processes.hpp"

#include <fmt/format.h>

#include <utility>

namespace zavd::live {

using zav_core::Error;
using zav_core::Result;

namespace types = zav_protocol::types;
namespace rpc = zav_protocol::rpc;

std::string_view display_name(types::Harness harness) {
  // There is no default case, so a compiler that checks enum switches can point out a harness
  // added without a name.
  switch (harness) {
    case types::Harness::pi:
      return "pi";
    case types::Harness::hermes:
      return "Hermes";
    case types::Harness::claude:
      return "Claude Code";
    case types::Harness::codex:
      return "Codex";
    case types::Harness::gemini:
      return "Gemini";
    case types::Harness::cursor:
      return "Cursor";
    case types::Harness::antigravity:
      return "Antigravity";
    case types::Harness::shell:
      return "shell";
  }
  // Only a value outside the enumeration gets here, and its wire name would
  // be read past the table (g++ -O3 refuses to build that read).
  return {};
}

boost::asio::awaitable<Result<types::Thread>> load_thread(std::shared_ptr<state::AppState> state,
                                                          std::string id) {
  // The id is copied into the job, not moved, because the not-found text below still needs it.
  auto op = [id](zav_core::store::Store& store) { return store.get_thread(id); };
  auto got = co_await state->with_store(std::move(op));
  if (!got.ok()) {
    co_return got.error().as_failure();
  }
  // Two levels: the result says whether the store could be read, the optional inside it whether
  // the thread exists.
  if (!*got) {
    co_return Error::not_found(fmt::format("no thread {}", id));
  }
  co_return std::move(**got);
}

std::optional<Error> recently_written(types::Harness harness, const std::string& path,
                                      int64_t now_ms, std::optional<int64_t> ours_until_ms) {
  // c_str() would end at the embedded null and the status would be that of a different, shorter
  // path. Such a path is treated like one that can't be read.
  if (path.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  platform::FileStatus status;
  if (platform::file_status(path.c_str(), status) != 0) {
    return std::nullopt;
  }
  const int64_t modified_ms =
      int64_t{status.mtime.tv_sec} * 1000 + int64_t{status.mtime.tv_nsec} / 1'000'000;
  // Whole seconds, rounded down: a file written 29,999 ms ago has age 29 and is refused, one
  // written 30,000 ms ago has age 30 and passes. A time ahead of the clock becomes 0 and not a
  // negative age, so it counts as just written.
  const int64_t age_s = modified_ms > now_ms ? 0 : (now_ms - modified_ms) / 1000;
  // The bound is inclusive: a write in the same millisecond as the let-go is still the daemon's
  // own, one a millisecond later is not.
  const bool ours = ours_until_ms && modified_ms <= *ours_until_ms;
  if (ours || age_s >= k_recent_write.count()) {
    return std::nullopt;
  }
  return Error::busy(fmt::format(
      "This {} session was written {}s ago by another process; it's probably open in another "
      "terminal. Close it there first, or retry with force.",
      harness_name(harness), age_s));
}

boost::asio::awaitable<std::vector<zav_protocol::live::SessionHolder>> foreign_holders(
    std::shared_ptr<state::AppState> state, types::SessionRef session) {
  auto job = [session = std::move(session)] { return servers::foreign_harness_processes(session); };
  auto found = co_await state->blocking().run(std::move(job));
  co_return found.ok() ? std::move(found).value()
                       : std::vector<zav_protocol::live::SessionHolder>();
}

Error held_elsewhere(types::Harness harness,
                     const std::vector<zav_protocol::live::SessionHolder>& holders) {
  // Calling front() on an empty vector is undefined, so the caller must test for holders first, as
  // check_open_elsewhere does.
  const auto& first = holders.front();
  const std::string place =
      first.app ? fmt::format("{} ({})", *first.app, first.command) : "another terminal";
  // The message names just one holder; the full list goes into the detail as compact JSON, an
  // object whose "holders" key has the array.
  zav_protocol::json::Value listed = zav_protocol::json::Value::array();
  for (const auto& holder : holders) {
    listed.push_back(holder.to_value());
  }
  return Error::busy(fmt::format("This {} session is open in {}. Close it there, or close it "
                                 "from here and continue.",
                                 display_name(harness), place))
      .with_detail(zav_protocol::json::to_compact(
          zav_protocol::json::Value{{"holders", std::move(listed)}}));
}

boost::asio::awaitable<std::optional<Error>> check_open_elsewhere(
    std::shared_ptr<state::AppState> state, types::Thread thread, bool force) {
  // These two exemptions come before the process search, so such a thread skips both the holder
  // test and the file test, forced or not.
  if (state->live().released_recently(thread.id) || thread.harness == types::Harness::codex) {
    co_return std::nullopt;
  }
  // A holder refuses even a forced start: two programs would write one session.
  auto holders = co_await foreign_holders(state, thread.session);
  if (!holders.empty()) {
    co_return held_elsewhere(thread.harness, holders);
  }
  // A session without a file path has nothing to date, so for it the holder search is the whole
  // check.
  if (!force && thread.session.path) {
    // After an orderly restart only writes up to the earlier daemon's let-go
    // are known to be its harness's; the holder search above still ran, as
    // a harness started since may be another program's.
    co_return recently_written(thread.harness, *thread.session.path, state->clock().wall_ms(),
                               state->live().released_before_restart(thread.id));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Result<std::shared_ptr<LiveSession>>> ensure_driver(
    std::shared_ptr<state::AppState> state, types::Thread thread, types::ImportSource source,
    bool force) {
  ZAV_CO_TRY_ASSIGN(EnsuredDriver ensured, co_await ensure_driver_started(
                                               std::move(state), std::move(thread), source, force));
  co_return std::move(ensured.session);
}

boost::asio::awaitable<Result<EnsuredDriver>> ensure_driver_started(
    std::shared_ptr<state::AppState> state, types::Thread thread, types::ImportSource source,
    bool force) {
  auto session = state->live().get_or_insert(thread.id, source);
  // The lock is a temporary that ends with the switch condition, so it isn't held in the cases or
  // across the waits below. The owner can therefore change afterwards, and the preparation step
  // has to look again.
  switch (session->lock()->live.owner) {
    case types::LiveOwner::driver:
      co_return EnsuredDriver{session, false};
    case types::LiveOwner::terminal:
      co_return Error::busy("this session is open in a terminal; return it to chat first");
    case types::LiveOwner::none:
      break;
  }
  bool prepared = false;
  // Captures this frame by reference, which works because the frame stays suspended in the
  // co_await on ensure_attached below. The function must not be kept or called after that await
  // ends.
  PrepareAttach prepare = [&]() -> boost::asio::awaitable<Result<drivers::DriverOptions>> {
    // Looked at again under the attach gate: a takeover may have handed the
    // session to a terminal while this call waited for the gate.
    if (session->lock()->live.owner == types::LiveOwner::terminal) {
      co_return Error::busy("this session is open in a terminal; return it to chat first");
    }
    auto refused = co_await check_open_elsewhere(state, thread, force);
    if (refused) {
      co_return std::move(*refused);
    }
    std::optional<types::Agent> agent;
    if (thread.agent_id) {
      auto op = [id = *thread.agent_id](zav_core::store::Store& store) {
        return store.get_agent(id);
      };
      auto got = co_await state->with_store(std::move(op));
      if (!got.ok()) {
        co_return got.error().as_failure();
      }
      agent = std::move(*got);
    }
    drivers::DriverOptions options;
    // Set before the coordinator step, which compares this folder with its own. If a pi
    // coordinator's folder is gone, the home directory is picked instead, and the session normally
    // starts without a tool endpoint.
    options.cwd = pick_cwd({thread.cwd});
    if (agent && agent->coordinator) {
      options.mcp = prepare_coordinator(*state, session, thread.harness, options.cwd);
    }
    auto op = [id = thread.id](zav_core::store::Store& store) { return store.thread_grants(id); };
    auto grants = co_await state->with_store(std::move(op));
    if (!grants.ok()) {
      co_return grants.error().as_failure();
    }
    options.grants = std::move(grants).value();
    options.session = thread.session;
    options.profile = thread.session.profile;
    options.compact =
        drivers::CompactSource{agent ? std::optional(agent->id) : std::nullopt, state};
    options.harness = thread.harness;
    options.autonomy = agent ? agent->autonomy : 3;
    // Set after the last early return, so true means that every check and store read succeeded and
    // a later failure comes from starting the driver.
    prepared = true;
    co_return options;
  };
  auto attached = co_await ensure_attached(state, session, prepare);
  if (!attached.ok()) {
    // A refusal or a failed read leaves the session registered. After a failed start it is
    // removed, and the session is passed along with the id so that the removal is tied to this one
    // and not just to whatever holds the id by then.
    if (prepared) {
      state->live().remove_if_same(thread.id, *session);
    }
    co_return std::move(attached).error();
  }
  const bool started = attached.value().started;
  if (started) {
    state->live().mark_released(thread.id);
  }
  co_return EnsuredDriver{session, started};
}

}  // namespace zavd::live
