#include "zavd/live/start.hpp"

#include "protocol/rpc.hpp"
#include "zav_core/log.hpp"
#include "zav_core/ulid.hpp"
#include "zav_store/store.hpp"
#include "zavd/importing/importing.hpp"
#include "zavd/live/attach.hpp"
#include "zavd/live/coordinator.hpp"
#include "zavd/live/emit.hpp"
#include "zavd/live/ensure.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/live/prompt.hpp"
#include "zavd/live/pump.hpp"
#include "zavd/live/send.hpp"
#include "zavd/runtime/use_nothrow.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

namespace zavd::live {

using zav_core::Error;
using zav_core::Result;

namespace net = boost::asio;
namespace types = zav_protocol::types;
namespace rpc = zav_protocol::rpc;
using namespace net::experimental::awaitable_operators;
using zav_protocol::live::LiveEvent;

namespace {

using runtime::use_nothrow;

Result<std::optional<types::Agent>> read_agent(zav_core::Result<std::optional<types::Agent>> got) {
  if (!got.ok()) {
    return got.error().as_failure();
  }
  return std::move(got).value();
}

// The root of project `id`; none when no project has that id.
boost::asio::awaitable<Result<std::optional<std::string>>> project_root(
    std::shared_ptr<state::AppState> state, std::optional<std::string> id) {
  if (!id) {
    co_return std::optional<std::string>();
  }
  auto op = [](zav_core::store::Store& store) { return store.list_projects(); };
  auto projects = co_await state->with_store(std::move(op));
  if (!projects.ok()) {
    co_return projects.error().as_failure();
  }
  for (auto& project : *projects) {
    if (project.id == *id) {
      co_return std::optional(std::move(project.root_path));
    }
  }
  co_return std::optional<std::string>();
}

// The model the driver starts with: the one asked for, else the agent's,
// which hermes takes only in its provider:model form.
std::optional<std::string> driver_model(const std::optional<std::string>& asked,
                                        const types::Agent& agent) {
  if (asked) {
    return asked;
  }
  if (agent.harness == types::Harness::hermes && agent.model && !is_provider_model(*agent.model)) {
    return std::nullopt;
  }
  return agent.model;
}

struct Found {
  std::optional<types::Thread> thread;
  std::optional<Error> failed;
};

// One look for the new session's thread: an import of `source`, then the
// store lookup of `key`.
boost::asio::awaitable<Found> import_and_find(std::shared_ptr<state::AppState> state,
                                              types::ImportSource source, std::string key) {
  std::vector<types::ImportSource> sources{source};
  importing::ImporterFor importers = state->live().importers();
  try {
    co_await importing::run(state, std::move(sources), std::move(importers));
  } catch (const std::exception& e) {
    co_return Found{std::nullopt, Error(e.what())};
  }
  auto op = [key](zav_core::store::Store& store) { return store.thread_by_import_key(key); };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return Found{std::nullopt, found.error().as_failure()};
  }
  co_return Found{std::move(*found), std::nullopt};
}

struct Progress {
  bool driver = false;
  uint32_t turns = 0;
  std::optional<std::string> notice;
  std::optional<std::string> exit_reason;
};

Progress progress(LiveSession& session) {
  auto s = session.lock();
  return Progress{s->driver.has_value(), s->turns, s->last_notice, s->live.error};
}

// The agent `id`; -32004 when there is none.
boost::asio::awaitable<Result<types::Agent>> load_agent(std::shared_ptr<state::AppState> state,
                                                        std::string id) {
  auto agent_op = [id](zav_core::store::Store& store) { return store.get_agent(id); };
  auto agent_read = read_agent(co_await state->with_store(std::move(agent_op)));
  if (!agent_read.ok()) {
    co_return std::move(agent_read).error();
  }
  if (!agent_read.value()) {
    co_return Error::not_found(fmt::format("no agent {}", id));
  }
  co_return std::move(*agent_read.value());
}

// What a start settles before it runs the harness.
struct Plan {
  drivers::Prompt prompt;  // with the coordinator's context block
  types::Agent agent;
  types::ImportSource source;
  std::string cwd;
};

// Reads and checks what the start asks for, refusing in this order: the
// prompt, the agent, its harness, the project, the model's provider.
// `params` is the caller's, alive across the co_await.
boost::asio::awaitable<Result<Plan>> plan_start(
    std::shared_ptr<state::AppState> state, const zav_protocol::params::ThreadStartParams& params) {
  std::vector<std::string> attachments = params.attachments.value_or(std::vector<std::string>{});
  ZAV_CO_TRY_ASSIGN(drivers::Prompt prompt,
                    co_await build_prompt(state, params.text, std::move(attachments)));

  ZAV_CO_TRY_ASSIGN(types::Agent agent, co_await load_agent(state, params.agent_id));
  ZAV_CO_TRY_ASSIGN(const types::ImportSource source, no_chat_driver_error(agent.harness));

  ZAV_CO_TRY_ASSIGN(const std::optional<std::string> root,
                    co_await project_root(state, params.project_id));
  std::string cwd = agent.coordinator ? coordinator_folder(*state).string()
                                      : pick_cwd({params.cwd, root, agent.cwd});
  if (agent.coordinator) {
    std::string text = std::move(prompt.text);
    prompt.text = co_await context_block(state, std::move(text), params.context);
  }
  if (const auto& model = params.model ? params.model : agent.model) {
    if (auto refused = check_model_provider(*model)) {
      co_return *refused;
    }
  }
  co_return Plan{std::move(prompt), std::move(agent), source, std::move(cwd)};
}

// The options of the pending session's driver: what the start asks for,
// else the agent's.
drivers::DriverOptions driver_options(const std::shared_ptr<state::AppState>& state,
                                      const std::shared_ptr<LiveSession>& session,
                                      const zav_protocol::params::ThreadStartParams& params,
                                      const types::Agent& agent, const std::string& cwd) {
  drivers::DriverOptions options;
  options.cwd = cwd;
  options.mcp =
      agent.coordinator ? prepare_coordinator(*state, session, agent.harness, cwd) : std::nullopt;
  options.model = driver_model(params.model, agent);
  options.effort = params.effort ? params.effort : agent.effort;
  options.instructions = agent.instructions;
  options.profile = agent.harness_profile;
  options.compact = drivers::CompactSource{agent.id, state};
  options.harness = agent.harness;
  options.autonomy = agent.autonomy;
  return options;
}

// Taken before anything waits: a harness that dies at once has its pump
// end and drop the session's watch, and a missing watch reads as stopped.
std::optional<runtime::Watch<bool>::Receiver> stop_watch(LiveSession& session) {
  auto s = session.lock();
  if (s->driver) {
    return s->stopped;
  }
  return std::nullopt;
}

// A harness running under its pending key until its thread is stored. A
// wait that fails shuts the driver down and forgets the pending session.
// Its steps are co_awaited by `start`, which keeps it alive meanwhile.
struct PendingStart {
  std::shared_ptr<state::AppState> state;
  std::shared_ptr<LiveSession> session;
  std::string pending_key;
  types::ImportSource source;
  std::string_view harness;
  StartLimits limits;

  Error give_up(std::string message) const {
    return shutdown_driver(*session, *state, pending_key, std::move(message));
  }

  // The session key the harness reports.
  boost::asio::awaitable<Result<std::string>> await_session_key(
      std::optional<runtime::Watch<bool>::Receiver> stopped) {
    auto opened = co_await wait_session_open(session, std::move(stopped), limits.open);
    if (opened.outcome == SessionOpen::stopped) {
      co_return give_up(
          fmt::format("{} exited before opening a session; see Import & Doctor", harness));
    }
    if (opened.outcome == SessionOpen::timed_out) {
      co_return give_up(fmt::format("{} didn't open a session within 90 s", harness));
    }
    co_return std::move(opened.key);
  }

  // The stored thread of session `key`, imported again until it is there.
  boost::asio::awaitable<Result<types::Thread>> import_until_stored(std::string key) {
    const auto deadline = std::chrono::steady_clock::now() + limits.import;
    net::steady_timer pause(co_await net::this_coro::executor);
    while (true) {
      // Judged by what was so before this import began: a turn that ended
      // during it may have written the session after the scan passed by.
      const Progress before = progress(*session);
      auto found = co_await import_and_find(state, source, key);
      if (found.failed) {
        co_return std::move(*found.failed);
      }
      if (found.thread) {
        co_return std::move(*found.thread);
      }
      const Progress now = progress(*session);
      if ((!before.driver || before.turns > 0) && now.notice) {
        co_return give_up(*now.notice);
      }
      if (!before.driver) {
        // Nothing will write the session any more; waiting out the deadline
        // would only delay the answer.
        co_return give_up(
            now.exit_reason
                ? *now.exit_reason
                : fmt::format("the new {} session ({}) never appeared on disk", harness, key));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return give_up(
            fmt::format("the new {} session ({}) never appeared on disk", harness, key));
      }
      pause.expires_after(limits.poll);
      co_await pause.async_wait(use_nothrow);
    }
  }

  // Moves the session to the thread's id, ties the thread to the agent and
  // the model, tells the clients and answers the stored thread. An agent
  // deleted since the start read it is not linked: the harness already runs
  // the thread, so the thread goes on without the link rather than failing
  // with a harness left running behind the error.
  boost::asio::awaitable<Result<types::Thread>> adopt(types::Thread thread, std::string agent_id,
                                                      std::optional<std::string> model) {
    state->live().rekey(session, pending_key, thread.id);
    auto tie = [id = thread.id, agent_id, model](zav_core::store::Store& store) -> Result<bool> {
      ZAV_TRY_ASSIGN(const bool linked, store.link_thread_agent(id, agent_id));
      if (model) {
        ZAV_TRY(store.set_model_pick(id, *model));
      }
      return linked;
    };
    auto tied = co_await state->with_store(std::move(tie));
    if (tied.ok()) {
      if (!*tied) {
        zav_core::log::warn("zavd::live",
                            "the agent was deleted while its thread started; "
                            "the thread runs without it",
                            {{"thread", thread.id}, {"agent", agent_id}});
      }
      emit(*state, LiveEvent{LiveEvent::State{session->status()}});
      emit(*state, LiveEvent{LiveEvent::TranscriptChanged{thread.id}});
    }
    co_await reimport_unimported_turn(thread.id);
    if (!tied.ok()) {
      co_return tied.error().as_failure();
    }
    co_return co_await load_thread(state, thread.id);
  }

  // The first turn often ends before the thread is found, and claude writes
  // its last records after it says so: the import that found the thread may
  // have read the file before them. A turn that ended under the pending key
  // is re-imported now, after the transcriptChanged above, so that the last
  // one a client sees comes after the turn's end is stored. Taken after the
  // re-key, under the state lock: a turn ending from then on is the pump's.
  boost::asio::awaitable<void> reimport_unimported_turn(const std::string& thread_id) {
    const auto ex = co_await net::this_coro::executor;
    auto ended = std::exchange(session->lock()->unimported_turn, std::nullopt);
    if (ended) {
      spawn_reimport(state, thread_id, source, ex, std::move(ended->last_record));
    }
  }
};

}  // namespace

bool is_provider_model(std::string_view model) {
  const size_t colon = model.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == model.size()) {
    return false;
  }
  return model.substr(0, colon).find('/') == std::string_view::npos;
}

Result<types::ImportSource> no_chat_driver_error(types::Harness harness) {
  switch (harness) {
    case types::Harness::pi:
      return types::ImportSource(types::ImportSource::pi);
    case types::Harness::hermes:
      return types::ImportSource(types::ImportSource::hermes);
    case types::Harness::claude:
      return types::ImportSource(types::ImportSource::claude);
    case types::Harness::codex:
      return types::ImportSource(types::ImportSource::codex);
    case types::Harness::antigravity:
      return types::ImportSource(types::ImportSource::antigravity);
    case types::Harness::gemini:
    case types::Harness::cursor:
    case types::Harness::shell:
      break;
  }
  return Error::not_supported(
      fmt::format("{} agents can't be started from chat yet", harness_name(harness)));
}

boost::asio::awaitable<OpenOutcome> wait_session_open(
    std::shared_ptr<LiveSession> session, std::optional<runtime::Watch<bool>::Receiver> stopped,
    std::chrono::steady_clock::duration limit) {
  auto ids = session->session_id();
  if (auto key = ids.get()) {
    co_return OpenOutcome{SessionOpen::opened, std::move(*key)};
  }
  if (!stopped || stopped->get() || stopped->closed()) {
    co_return OpenOutcome{SessionOpen::stopped, {}};
  }
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  // Built apart from the co_await: g++ 12 may destroy temporaries made
  // inside one twice.
  auto opened = ids.wait_for([](const std::optional<std::string>& key) { return key.has_value(); });
  auto ended = stopped->wait_for([](bool value) { return value; });
  auto expired = timer.async_wait(use_nothrow);
  auto first = std::move(opened) || std::move(ended) || std::move(expired);
  auto which = co_await std::move(first);
  if (which.index() == 0) {
    auto& key = std::get<0>(which);
    if (key && *key) {
      co_return OpenOutcome{SessionOpen::opened, std::move(**key)};
    }
    co_return OpenOutcome{SessionOpen::stopped, {}};
  }
  if (which.index() == 1) {
    co_return OpenOutcome{SessionOpen::stopped, {}};
  }
  co_return OpenOutcome{SessionOpen::timed_out, {}};
}

boost::asio::awaitable<Result<types::Thread>> start(std::shared_ptr<state::AppState> state,
                                                    zav_protocol::params::ThreadStartParams params,
                                                    StartLimits limits) {
  ZAV_CO_TRY_ASSIGN(Plan plan, co_await plan_start(state, params));

  const std::string pending_key = "pending:" + zav_core::new_ulid(state->clock());
  auto session = state->live().get_or_insert(pending_key, plan.source);
  drivers::DriverOptions options = driver_options(state, session, params, plan.agent, plan.cwd);
  const std::optional<std::string> model = options.model;
  auto attached = co_await attach_driver(state, session, std::move(options));
  if (!attached.ok()) {
    state->live().remove(pending_key);
    co_return std::move(attached).error();
  }
  std::optional<runtime::Watch<bool>::Receiver> stopped = stop_watch(*session);
  send_prompt(*state, *session, std::move(plan.prompt));

  PendingStart pending{state, session, pending_key, plan.source, harness_name(plan.agent.harness),
                       limits};
  auto key = co_await pending.await_session_key(std::move(stopped));
  if (!key.ok()) {
    co_return std::move(key).error();
  }
  auto thread = co_await pending.import_until_stored(std::move(key).value());
  if (!thread.ok()) {
    co_return std::move(thread).error();
  }
  co_return co_await pending.adopt(std::move(thread).value(), plan.agent.id, model);
}

}  // namespace zavd::live
