// Reading stored threads: the list, one thread, its transcript, its context
// usage and the command that resumes it in a shell.

#include "protocol/live.hpp"
#include "protocol/params.hpp"
#include "protocol/records.hpp"
#include "protocol/spawn.hpp"
#include "zav_import/resume.hpp"
#include "zav_store/store.hpp"
#include "zavd/harnesses/harnesses.hpp"
#include "zavd/live/live_registry.hpp"
#include "zavd/models/models.hpp"
#include "zavd/rpc/families.hpp"
#include "zavd/state/state.hpp"
#include "zavd/transcripts/thread_reading.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavd::rpc {

namespace {

namespace params = zav_protocol::params;
namespace types = zav_protocol::types;
using zav_core::Error;
using zav_core::Result;
using zav_core::store::Store;
using zav_protocol::live::ContextUsage;

// The stored thread with id `id`; kind not-found "no thread {id}" when there
// is none.
net::awaitable<Result<types::Thread>> find_thread(State state, std::string id) {
  auto op = [id](Store& store) { return store.get_thread(id); };
  auto found = co_await state->with_store(std::move(op));
  if (!found.ok()) {
    co_return std::move(found).error();
  }
  if (!found->has_value()) {
    co_return Error::not_found(fmt::format("no thread {}", id));
  }
  co_return std::move(**found);
}

// Written straight to text: building a page of threads as a value first
// cost most of the call's time.
net::awaitable<Reply> threads_list(State state, std::string_view, zav_protocol::json::Value value) {
  auto read = read_params<params::ThreadsListParams>(value, Absent::empty);
  if (!read.ok()) {
    co_return invalid_params(read.error());
  }
  auto op = [filter = std::move(read).value()](Store& store) { return store.list_threads(filter); };
  auto page = co_await state->with_store(std::move(op));
  if (!page.ok()) {
    co_return error_reply(page.error());
  }
  co_return ResultText{page->to_text()};
}

net::awaitable<Result<types::Thread>> threads_get(State state, params::ThreadIdParams id) {
  co_return co_await find_thread(std::move(state), std::move(id.thread_id));
}

net::awaitable<Result<zav_protocol::live::TranscriptPage>> threads_transcript(
    State state, params::TranscriptParams read) {
  auto found = co_await find_thread(state, read.thread_id);
  if (!found.ok()) {
    co_return std::move(found).error();
  }
  auto job = [&cache = state->transcripts(), thread = std::move(*found), read,
              env = state->shared_environment()] {
    return transcripts::transcript(cache, thread, read.offset, read.limit, env);
  };
  co_return co_await state->blocking().run(std::move(job));
}

// The imported usage, else the live one, with its window completed; null
// when neither source tells.
net::awaitable<Result<std::optional<ContextUsage>>> threads_context(State state,
                                                                    params::ThreadIdParams id) {
  auto found = co_await find_thread(state, std::move(id.thread_id));
  if (!found.ok()) {
    co_return std::move(found).error();
  }
  const types::Thread thread = std::move(*found);
  const std::optional<ContextUsage> live_usage = live::context_usage(state->live(), thread.id);
  auto load = [thread, env = state->shared_environment()] {
    return transcripts::imported_usage(thread, env);
  };
  auto imported = co_await state->blocking().run(std::move(load));
  std::optional<ContextUsage> usage = imported.ok() ? std::move(*imported) : std::nullopt;
  if (!usage) {
    usage = live_usage;
  }
  if (!usage) {
    co_return std::nullopt;
  }
  auto op = [thread](Store& store) { return transcripts::agent_model(store, thread); };
  auto agent = co_await state->with_store(std::move(op));
  if (!agent.ok()) {
    co_return std::move(agent).error();
  }
  // Listing may run pi or agy: only when a model's window is to be found.
  std::vector<types::ModelChoice> choices;
  if (transcripts::window_lookup_model(*usage, live_usage, thread, agent->model)) {
    models::Sources sources{state->environment(), state->clock(), state->blocking(),
                            models::process_slots()};
    choices = co_await harnesses::window_choices(sources, thread.harness);
  }
  co_return transcripts::complete_window(std::move(*usage), live_usage, thread, agent->model,
                                         choices);
}

net::awaitable<Result<std::optional<types::SpawnSpec>>> threads_resume_command(
    State state, params::ThreadIdParams id) {
  auto found = co_await find_thread(std::move(state), std::move(id.thread_id));
  if (!found.ok()) {
    co_return std::move(found).error();
  }
  // varne's own sessions are continued inside varne, not from a shell.
  if (found->session.profile && found->session.profile->starts_with("varne:")) {
    co_return std::nullopt;
  }
  co_return zav_import::resume::resume_command(*found);
}

}  // namespace

std::vector<Row> thread_rows() {
  return {
      {"threads.list", &threads_list},
      {"threads.get", &method<threads_get>},
      {"threads.transcript", &method<threads_transcript>},
      {"threads.context", &method<threads_context>},
      {"threads.resumeCommand", &method<threads_resume_command>},
  };
}

}  // namespace zavd::rpc
